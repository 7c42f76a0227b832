// The two forms of marrowlark-cli. Both only translate between text and the
// dispatcher; every command behaves exactly as it does in the window.
#include "ml-desktop/cli/cli.h"

#include <algorithm>
#include <istream>
#include <new>
#include <optional>
#include <ostream>

#include "crypto/wipe.h"
#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/commands/request.h"
#include "ml-desktop/cli/notes_files.h"
#include "ml-desktop/cli/salvage.h"
#include "ml-desktop/cli/terminal.h"

namespace ml::desktop {
namespace {

using nlohmann::json;

constexpr const char* kPassphraseVariable = "MARROWLARK_PASSPHRASE";

constexpr const char* kHelp = R"(marrowlark-cli: the marrowlark commands for scripts and headless use.

Usage:
  marrowlark-cli --stdio
      Serves requests from standard input, one JSON object per line:
        {"cmd": "<command>", "args": {...}}      ("args" may be left out)
      and writes exactly one line per request to standard output:
        {"ok": <answer>}   or   {"error": "<message>"}
      A line that is not such a request is answered with an error and the
      program goes on. A line may be at most 256 MiB (268435456 bytes) long;
      a longer one is answered with "invalid request: longer than 268435456
      bytes" (and skipped to its end, never held in memory whole), and
      the program goes on; so is a line that memory runs out for, with
      "out of memory: …". The end of input ends the program with status 0; an
      answer that cannot be written (a full disk) ends it with status 1.
      Open a database with the open_db command; one process holds at most one
      open database.

  marrowlark-cli [--db NAME] <command> [<json-args>]
      Runs one command. <json-args> is a JSON object of named arguments, or "-"
      to read that object from the next line of standard input, at most 256 MiB
      long. Arguments on the command line can be read by every user of the
      computer in the process list while the command runs: a passphrase,
      password or key there is taken, with a warning on standard error. Give
      such arguments as "-" instead, and open a database with --db NAME and
      MARROWLARK_PASSPHRASE.
      With --db, the database NAME is opened first. Its passphrase is taken from
      the environment variable MARROWLARK_PASSPHRASE if set (the program removes
      the variable from its environment at start, so nothing it starts sees
      it), otherwise asked for on the terminal without echo, otherwise read as
      the first line of standard input. A database that holds no notes opens
      with any passphrase, and the first note saved keeps the one given: the
      terminal then asks for it twice, and the other two ways go on with a
      warning on standard error.
      Prints the answer as JSON on standard output and exits with status 0, or
      prints the message on standard error and exits with status 1 (also when
      the answer could not be written whole to standard output).

  marrowlark-cli --db NAME salvage
      The way out of a database that no longer opens (a damaged page, a file
      cut short). Reads every record that can still be read, including changes
      still waiting in the log, without writing to any of the database's files,
      and prints them as an export document (the format of export_json) on
      standard output. Standard error gets one line per record id that could
      not be read, with the reason, and a closing count. Exits with status 0
      when the document was printed, 1 when nothing could be salvaged (no such
      database, the database is open elsewhere, its first page is damaged, or
      the passphrase is wrong). import_json takes the document into a new
      database.

  marrowlark-cli --db NAME export-notes DIR
      Writes every note of the collection "notes" to folder DIR, one file each,
      named after the note's first line (made safe for Linux, Windows and macOS;
      "note-<id>.md" when it has none; a repeated name is numbered, "Plans
      (2).md", "Plans (3).md"... in the order of the notes' ids), holding the
      note's text as it is, dated with the note's last change. DIR must be
      new, empty, or a folder export-notes wrote before (its
      .marrowlark-notes.json lists the files and what they held): a repeated
      export then rewrites the files of changed notes, removes those of deleted
      notes and touches nothing else. A folder holding other files, or files
      changed since export-notes wrote them, is refused before anything is
      written. Files are created readable by you alone.

  marrowlark-cli --db NAME import-notes DIR
      Adds every *.md and *.txt file below DIR (sub-folders included; hidden
      files and folders skipped, symbolic links not followed) as a new note of
      the collection "notes". A file whose text a note already has, or an
      earlier file brought, is skipped, so importing a folder twice adds
      nothing. A file that cannot be read, holds NUL bytes, is not UTF-8 or is
      longer than 67108864 bytes (64 MiB, the longest a note can be) is
      refused: listed on standard error with the reason, nothing of it stored.
      The rest is added in one step (all or nothing), and a closing line on
      standard output gives the counts added, skipped and refused.

  marrowlark-cli --help
      Shows this text.

  marrowlark-cli --version
      Shows the program's version.

Exit status 2 means the program was called wrongly.

Commands:
  open_db {name, passphrase}     close_db             db_status {name}
  get {id}                       put {collection, payload}
  update {id, payload}           delete {id}
  list {collection}              search {query, collection (optional)}
  history {id}                   restore {id, version}
  page_count                     index_term_count
  export_json                    import_json {json}
  export_encrypted {passphrase}  import_encrypted {passphrase, data}
  save_password {password}       load_password        delete_password
  save_key {key}                 load_key             delete_key
  list_summaries {collection}    search_summaries {query}
  save_note {payload, id (optional)}
  restore_note {id, version}     history_summaries {id}
  history_version {id, version}  stats

search answers the records holding every word of the query, ascending by id,
at most 10,000 (those with the smallest ids): notes and the history records
of "_versions" alike, unless collection keeps one collection's records, of
which it then answers up to 10,000.

A payload may be up to 67108864 bytes (64 MiB); a longer one is refused with
"record payload too large: <size> bytes, max 67108864". update and restore
keep every earlier version of a note in its history, whatever its length.

db_status answers {"exists": bool, "empty": bool} for a database name, from
its files alone and without its passphrase: whether the name has a database,
and whether that database holds no records (and so opens with any passphrase).

list_summaries answers, ascending by id, a summary of each record of the
collection: {"id", "title", "created_at", "updated_at", "size"}, the title as
the window's list shows it (up to four words of the first non-blank line),
the size in bytes of the payload.

search_summaries answers the hits of search among the "notes" as summaries.

save_note puts the payload into "notes", or with an id updates that note, and
answers the note's summary.

restore_note restores a version as restore does and answers the note's
summary.

history_summaries answers, ascending by version, {"version", "created_at",
"original_collection", "size", "preview"} for each version of a record, the
preview its first 200 characters.

history_version answers one version as history lists it, or "record not
found: id N" when the record has no such version.

stats answers {"pages", "records", "terms", "export_bytes"}: the page count,
the number of records in "notes", the index's term count and the length in
bytes of the document export_json would answer, counted without writing it.

)";

int usage_error(std::ostream& err, const std::string& message) {
  err << "marrowlark-cli: " << message << "\n(see marrowlark-cli --help)\n";
  return 2;
}

enum class LineRead { kLine, kTooLong, kNoMemory, kEnd };

// Reads one line of `in` without its '\n', in chunks. A line longer than
// `max_bytes`, or one that memory runs out for, is read on to its end and
// dropped as it goes, so the next line is read from its start; what was kept
// of it is wiped. kEnd when the input has ended before any byte. Never throws
// std::bad_alloc.
LineRead read_line(std::istream& in, std::string& line, size_t max_bytes) {
  line.clear();
  char chunk[64 * 1024];
  bool any = false;
  LineRead result = LineRead::kLine;
  const auto drop = [&](LineRead why) {
    result = why;
    wipe_string(line);
    line.shrink_to_fit();
  };
  for (;;) {
    in.getline(chunk, sizeof chunk);
    const size_t n = size_t(in.gcount());
    const bool took_line_break = !in.fail() && !in.eof();
    const bool chunk_full = in.fail() && !in.eof() && n == sizeof chunk - 1;
    const size_t data = took_line_break ? n - 1 : n;
    any = any || n > 0;
    if (result == LineRead::kLine && line.size() + data > max_bytes) drop(LineRead::kTooLong);
    if (result == LineRead::kLine) {
      try {
        // Growth stops at the bound rather than doubling past it.
        if (line.size() + data > line.capacity())
          line.reserve(std::min(max_bytes, std::max(line.size() + data, 2 * line.capacity())));
        line.append(chunk, data);
      } catch (const std::bad_alloc&) {
        drop(LineRead::kNoMemory);
      }
    }
    if (!chunk_full) break;
    in.clear();
  }
  secure_wipe(chunk, sizeof chunk);
  return any ? result : LineRead::kEnd;
}

// Takes MARROWLARK_PASSPHRASE out of the process environment at once, so that
// nothing the program starts (a D-Bus activation, dbus-launch) inherits it; its
// bytes there are overwritten first. Returns the value read through `env`.
std::optional<SecretBytes> take_passphrase_variable(Env& env) {
  std::optional<std::string> value = env.take_env(kPassphraseVariable);
  if (!value) return std::nullopt;
  SecretBytes p(Bytes(value->begin(), value->end()));
  wipe_string(*value);
  return p;
}

// The passphrase of --db, from the environment, the terminal or stdin's first
// line; the message to stop with when there is none. A database that holds no
// notes opens with any passphrase, and its first note saved keeps the one
// given for good: the terminal asks for it twice then (the other ways are
// warned of once the database has opened).
struct GivenPassphrase {
  SecretBytes bytes;
  bool typed = false;  // on the terminal
};
Result<GivenPassphrase, std::string> obtain_passphrase(std::optional<SecretBytes> from_env, std::istream& in,
                                                       const std::string& name, bool holds_no_notes,
                                                       const AskSecret& ask) {
  if (from_env) return GivenPassphrase{std::move(*from_env)};
  if (auto typed = ask("Passphrase for " + name + ": ")) {
    if (holds_no_notes) {
      auto again = ask(name + " holds no notes yet, so any passphrase opens it. Repeat the passphrase: ");
      if (!again || again->bytes() != typed->bytes()) return std::string("the passphrases differ: nothing was opened");
    }
    return GivenPassphrase{std::move(*typed), true};
  }
  std::string line;
  if (read_line(in, line, MAX_REQUEST_BYTES) != LineRead::kLine)
    return std::string("no passphrase: set ") + kPassphraseVariable +
           ", type it on the terminal, or give it as the first line of standard input";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  SecretBytes p(Bytes(line.begin(), line.end()));
  wipe_string(line);
  ML_ASSIGN_OR_RETURN(SecretBytes checked, passphrase_from_line(std::move(p)));
  return GivenPassphrase{std::move(checked)};
}

// True when the name has no database yet or its database holds no notes, from
// its files (the answer of db_status); false when they cannot tell.
bool database_holds_no_notes(AppState& state, Env& env, const std::string& name) {
  Answer status = dispatch(state, env, "db_status", json{{"name", name}});
  return status.ok() && status.value().value("empty", false);
}

// The argument names that carry secrets: the commands' passphrase, password
// and key.
constexpr const char* kSecretArguments[] = {"passphrase", "password", "key"};

// Arguments given on the command line can be read by every user of the
// machine in the process list while the command runs. They are still taken
// (scripts rely on them), with a warning that names the ways around it.
void warn_of_secret_arguments(const json& args, std::ostream& err) {
  if (!args.is_object()) return;
  for (const char* name : kSecretArguments) {
    if (!args.contains(name)) continue;
    err << "marrowlark-cli: warning: the \"" << name
        << "\" in the command's arguments is visible to every user in the process list; give the arguments "
           "as - (the next line of standard input) instead, or, for a database's passphrase, use --db NAME with "
        << kPassphraseVariable << '\n';
    return;
  }
}

int run_one(AppState& state, Env& env, std::istream& in, std::ostream& out, std::ostream& err,
            const std::optional<std::string>& db, const std::string& command,
            const std::optional<std::string>& args_text, std::optional<SecretBytes> env_passphrase,
            const AskSecret& ask) {
  if (db) {
    // Salvage seals nothing, so its passphrase is never kept.
    const bool unsealed = command != SALVAGE_COMMAND && database_holds_no_notes(state, env, *db);
    auto passphrase = obtain_passphrase(std::move(env_passphrase), in, *db, unsealed, ask);
    if (!passphrase) {
      err << passphrase.error() << '\n';
      return 1;
    }
    // Salvage reads the files itself: opening would replay the log into them.
    if (command == SALVAGE_COMMAND) return run_salvage(env, *db, passphrase->bytes.bytes(), out, err);
    json open_args = json::object();
    open_args["name"] = *db;
    open_args["passphrase"] = std::string(as_chars(passphrase->bytes.bytes()));
    passphrase->bytes.wipe();
    Answer opened = dispatch(state, env, "open_db", open_args);
    wipe_strings(open_args);
    if (!opened) {
      err << (is_notes_files_command(command) ? notes_files_open_failure(opened.error()) : opened.error()) << '\n';
      return 1;
    }
    if (unsealed && !passphrase->typed)
      err << "marrowlark-cli: warning: the database " << *db
          << " holds no notes, so it accepts any passphrase; the first note saved keeps this one\n";
  }
  if (is_notes_files_command(command))
    return run_notes_files_command(state, env, command, *args_text, out, err, stderr_is_terminal());

  json args = json::object();
  if (args_text) {
    std::string text = *args_text;
    if (text == "-") {
      LineRead read = read_line(in, text, MAX_REQUEST_BYTES);
      if (read == LineRead::kEnd) {
        err << "no arguments on standard input\n";
        return 1;
      }
      if (read == LineRead::kTooLong) {
        err << "invalid request: " << too_long_refusal(MAX_REQUEST_BYTES) << '\n';
        return 1;
      }
      if (read == LineRead::kNoMemory) {
        err << OUT_OF_MEMORY_NOT_RUN << '\n';
        return 1;
      }
    }
    CmdResult<json> parsed = parse_request_text(text);
    wipe_string(text);
    std::string().swap(text);  // an export document's memory goes back before the command runs
    if (!parsed) {
      err << "invalid request: " << parsed.error() << '\n';
      return 1;
    }
    args = std::move(parsed).value();
    if (*args_text != "-") warn_of_secret_arguments(args, err);
  }
  // The command may take its large strings out of `args`; it is wiped after.
  Answer answer = dispatch(state, env, command, std::move(args));
  wipe_strings(args);
  if (!answer) {
    err << answer.error() << '\n';
    return 1;
  }
  try {
    if (const std::string* text = answer.json_text()) {
      out << *text << '\n';  // already the compact text; not parsed and written again
    } else {
      out << dump_compact(answer.value()) << '\n';
    }
  } catch (const std::bad_alloc&) {
    err << OUT_OF_MEMORY_NO_ANSWER << '\n';
    return 1;
  }
  return finish_output(out, err) ? 0 : 1;
}

int run_form(const std::vector<std::string>& args, AppState& state, Env& env, std::istream& in, std::ostream& out,
             std::ostream& err, std::optional<SecretBytes> env_passphrase, const AskSecret& ask) {
  if (args.empty()) return usage_error(err, "no command given");
  if (args[0] == "--help" || args[0] == "-h") {
    out << kHelp << system_help();
    return finish_output(out, err) ? 0 : 1;
  }
  if (args[0] == "--version") {
    out << "marrowlark-cli " ML_VERSION "\n";
    return finish_output(out, err) ? 0 : 1;
  }
  if (args[0] == "--stdio") {
    if (args.size() != 1) return usage_error(err, "--stdio takes no further arguments");
    if (serve_stdio(state, env, in, out)) return 0;
    (void)finish_output(out, err);  // says why
    return 1;
  }

  size_t i = 0;
  std::optional<std::string> db;
  if (args[i] == "--db") {
    if (args.size() < 2) return usage_error(err, "--db needs a database name");
    db = args[1];
    i = 2;
  } else if (args[i].rfind("--db=", 0) == 0) {
    db = args[i].substr(5);
    i = 1;
  }
  if (i >= args.size()) return usage_error(err, "no command given");
  const std::string& command = args[i];
  if (command.rfind("--", 0) == 0) return usage_error(err, "unknown option " + command);
  std::optional<std::string> args_text;
  if (i + 1 < args.size()) args_text = args[i + 1];
  if (i + 2 < args.size()) return usage_error(err, "too many arguments after the command's JSON arguments");
  if (command == SALVAGE_COMMAND && (!db || args_text))
    return usage_error(err, "salvage takes --db NAME and no arguments");
  if (is_notes_files_command(command) && (!db || !args_text))
    return usage_error(err, command + " takes --db NAME and a folder");
  return run_one(state, env, in, out, err, db, command, args_text, std::move(env_passphrase), ask);
}

}  // namespace

bool serve_stdio(AppState& state, Env& env, std::istream& in, std::ostream& out, size_t max_line_bytes) {
  std::string line;
  for (;;) {
    const LineRead read = read_line(in, line, max_line_bytes);
    if (read == LineRead::kEnd) return true;
    bool written = false;
    try {
      const Answer answer = [&]() -> Answer {
        if (read == LineRead::kTooLong) return "invalid request: " + too_long_refusal(max_line_bytes);
        if (read == LineRead::kNoMemory) return std::string(OUT_OF_MEMORY_NOT_RUN);
        return answer_owned_request(state, env, std::move(line));  // freed once parsed
      }();
      wipe_string(line);
      written = write_reply_line(out, answer);
    } catch (const std::bad_alloc&) {
      // Not even the answer could be made; answer_request lets this through
      // only before the command runs.
      wipe_string(line);
      written = write_not_run_reply_line(out);
    }
    // Nobody reads answers that cannot be written: the run ends.
    if (!written) return false;
  }
}

int run_cli(const std::vector<std::string>& args, AppState& state, Env& env, std::istream& in, std::ostream& out,
            std::ostream& err, const AskSecret& ask) {
  std::optional<SecretBytes> env_passphrase = take_passphrase_variable(env);
  try {
    return run_form(args, state, env, in, out, err, std::move(env_passphrase), ask);
  } catch (const std::bad_alloc&) {
    // run_one answers for itself once its command has run.
    err << OUT_OF_MEMORY_NOT_RUN << '\n';
    return 1;
  }
}

}  // namespace ml::desktop
