// marrowlark-cli in-process: the line protocol of --stdio and the one-shot form's
// handling of options, arguments and the --db passphrase.
#include "ml-desktop/cli/cli.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/cli/terminal.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

class CliTest : public ::testing::Test {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = run_cli(args, state, env, in, out, err);
    return {status, out.str(), err.str()};
  }
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }

  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
};

TEST_F(CliTest, StdioAnswersEveryLineWithExactlyOneLine) {
  const std::string input =
      "{\"cmd\": \"page_count\"}\n"
      "not json\n"
      "\n"
      "[1, 2]\n"
      "{\"args\": {}}\n"
      "{\"cmd\": \"nope\"}\n"
      "{\"cmd\": \"get\", \"args\": {\"id\": -1}}\n"
      "{\"cmd\": \"open_db\", \"args\": {\"name\": \"notes\", \"passphrase\": \"Zebra-Quartz-91\"}}\n"
      "{\"cmd\": \"put\", \"args\": {\"collection\": \"notes\", \"payload\": \"caf\\u00e9 \\\"q\\\"\"}}\n"
      "{\"cmd\": \"list\", \"args\": {\"collection\": \"notes\"}}\n"
      "{\"cmd\": \"close_db\"}\n"
      "{\"cmd\": \"close_db\", \"args\": null}\n";
  Run r = run({"--stdio"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 12u) << r.out;
  EXPECT_EQ(out[0], R"({"error":"no database is open"})");
  EXPECT_EQ(out[1], R"({"error":"invalid request: syntax error at byte 1: invalid literal"})");
  EXPECT_EQ(out[2].rfind(R"({"error":"invalid request: )", 0), 0u) << out[2];
  EXPECT_EQ(out[3], R"({"error":"invalid request: expected a JSON object"})");
  EXPECT_EQ(out[4], R"({"error":"invalid request: expected a string member \"cmd\""})");
  EXPECT_EQ(out[5], R"({"error":"command nope not found"})");
  EXPECT_EQ(out[6].rfind(R"({"error":"invalid args `id` for command `get`: invalid value: integer `-1`)", 0), 0u);
  EXPECT_EQ(out[7], R"({"ok":{"path":)" + nlohmann::json(env.data_file("notes.ml")).dump() + R"(,"schema_version":1,"pages":)" +
                        out[7].substr(out[7].rfind(':') + 1));
  EXPECT_EQ(out[8], R"({"ok":1})");
  EXPECT_EQ(out[9].rfind(R"({"ok":[{"id":1,"collection":"notes","created_at":)", 0), 0u) << out[9];
  EXPECT_NE(out[9].find(",\"deleted\":false,\"payload\":\"caf\xC3\xA9 \\\"q\\\"\"}]}"), std::string::npos) << out[9];
  EXPECT_EQ(out[10], R"({"ok":null})");
  EXPECT_EQ(out[11], R"({"ok":null})");
  EXPECT_EQ(r.out.find("Zebra-Quartz-91"), std::string::npos);
}

TEST_F(CliTest, OneShotRunsOneCommandAfterOpeningTheDatabase) {
  env.set_var("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91");
  Run put = run({"--db", "notes", "put", R"({"collection": "notes", "payload": "hello"})"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "1\n");
  // A new database takes any passphrase: said once, and the put goes on.
  EXPECT_EQ(put.err,
            "marrowlark-cli: warning: the database notes holds no notes, so it accepts any passphrase; the first "
            "note saved keeps this one\n");
  EXPECT_EQ(run({"close_db"}).status, 0);

  AppState fresh(ml::testing::cheap_kdf());
  std::istringstream in("{\"id\": 1}\n");
  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"--db=notes", "get", "-"}, fresh, env, in, out, err), 0) << err.str();
  EXPECT_EQ(out.str().rfind(R"({"id":1,"collection":"notes",)", 0), 0u) << out.str();
  ASSERT_TRUE(dispatch(fresh, env, "close_db", nlohmann::json::object()).ok());

  Run missing = run({"--db", "notes", "get", R"({"id": 7})"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "record not found: id 7\n");
  EXPECT_EQ(run({"close_db"}).status, 0);

  env.set_var("MARROWLARK_PASSPHRASE", "wrong");
  AppState other(ml::testing::cheap_kdf());
  std::istringstream in2;
  std::ostringstream out2, err2;
  EXPECT_EQ(run_cli({"--db", "notes", "page_count"}, other, env, in2, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_FALSE(err2.str().empty());
  EXPECT_EQ(err2.str().find("wrong"), std::string::npos);
}

#ifndef _WIN32
// A passphrase line that is not UTF-8 would make a database that the same
// passphrase typed at the prompt does not open: it is refused before anything
// is made. (Windows converts from a console's code page: terminal_win32_test.)
TEST_F(CliTest, PipedPassphraseMustBeUtf8) {
  const struct {
    const char* line;
    bool taken;
  } cases[] = {{"caf\xE9\n", false}, {"caf\xC3\xA9\n", true}, {"\xC3\n", false}, {"plain \n", true}};
  for (const auto& c : cases) {
    AppState fresh(ml::testing::cheap_kdf());
    std::istringstream in(c.line);
    std::ostringstream out, err;
    const int status = run_cli({"--db", "piped", "page_count"}, fresh, env, in, out, err);
    EXPECT_EQ(status, c.taken ? 0 : 1) << c.line << err.str();
    if (!c.taken) {
      EXPECT_EQ(err.str(), std::string(PASSPHRASE_NOT_UTF8) + "\n");
      EXPECT_FALSE(std::filesystem::exists(env.data_file("piped.ml"))) << c.line;
    }
    std::filesystem::remove_all(env.data_dir());
  }
}
#endif

// A database that holds no notes opens with any passphrase, and the first note
// saved keeps it: a terminal is asked twice, the other ways warn once and go
// on. Once a note is saved, the first answer is enough and nothing warns.
TEST_F(CliTest, ADatabaseWithoutNotesAsksTwiceOnATerminalAndWarnsOtherwise) {
  ASSERT_TRUE(dispatch(state, env, "open_db", {{"name", "notes"}, {"passphrase", "A"}}).ok());
  ASSERT_TRUE(dispatch(state, env, "close_db", nlohmann::json::object()).ok());
  const std::string warning =
      "marrowlark-cli: warning: the database notes holds no notes, so it accepts any passphrase; the first note "
      "saved keeps this one\n";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::string input;
    std::vector<std::string> typed;  // the terminal's answers, none when there is no terminal
    int status;
    std::string err;
    size_t asked;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    env.set_var("MARROWLARK_PASSPHRASE", c.variable);
    size_t asked = 0;
    AskSecret ask = [&](std::string_view) -> std::optional<SecretBytes> {
      if (asked >= c.typed.size()) return std::nullopt;
      const std::string& t = c.typed[asked++];
      return SecretBytes(Bytes(t.begin(), t.end()));
    };
    std::istringstream in(c.input);
    std::ostringstream out, err;
    EXPECT_EQ(run_cli({"--db", "notes", "page_count"}, state, env, in, out, err, ask), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(dispatch(state, env, "page_count", nlohmann::json::object()).ok(), c.status == 0);
    ASSERT_TRUE(dispatch(state, env, "close_db", nlohmann::json::object()).ok());
  };
  const Case empty[] = {
      {"variable", "B", "", {}, 0, warning, 0},
      {"piped line", std::nullopt, "B\n", {}, 0, warning, 0},
      {"terminal, twice alike", std::nullopt, "", {"B", "B"}, 0, "", 2},
      {"terminal, a typo", std::nullopt, "", {"A", "B"}, 1, "the passphrases differ: nothing was opened\n", 2},
  };
  for (const Case& c : empty) check(c);

  env.set_var("MARROWLARK_PASSPHRASE", "A");
  EXPECT_EQ(run({"--db", "notes", "put", R"({"collection": "notes", "payload": "kept"})"}).err, warning);
  EXPECT_EQ(run({"close_db"}).status, 0);
  const Case with_a_note[] = {
      {"variable", "A", "", {}, 0, "", 0},
      {"terminal", std::nullopt, "", {"A"}, 0, "", 1},
  };
  for (const Case& c : with_a_note) check(c);

  // A name without a database is the same case: a typo on the terminal
  // creates nothing.
  env.set_var("MARROWLARK_PASSPHRASE", std::nullopt);
  AskSecret typo = [n = 0](std::string_view) mutable -> std::optional<SecretBytes> {
    const std::string t = n++ == 0 ? "A" : "B";
    return SecretBytes(Bytes(t.begin(), t.end()));
  };
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"--db", "fresh", "page_count"}, state, env, in, out, err, typo), 1);
  EXPECT_EQ(err.str(), "the passphrases differ: nothing was opened\n");
  EXPECT_FALSE(std::filesystem::exists(env.data_file("fresh.ml")));
}

TEST_F(CliTest, OneShotWithoutDatabaseAndWrongCalls) {
  Run no_db = run({"page_count"});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_EQ(no_db.err, "no database is open\n");
  Run nothing_saved = run({"load_password"});
  EXPECT_EQ(nothing_saved.status, 0) << nothing_saved.err;
  EXPECT_EQ(nothing_saved.out, "null\n");

  const struct {
    std::vector<std::string> args;
    int status;
    const char* err_start;
  } cases[] = {
      {{}, 2, "marrowlark-cli: no command given"},
      {{"--db"}, 2, "marrowlark-cli: --db needs a database name"},
      {{"--db", "x"}, 2, "marrowlark-cli: no command given"},
      {{"--stdio", "x"}, 2, "marrowlark-cli: --stdio takes no further arguments"},
      {{"--verbose", "get"}, 2, "marrowlark-cli: unknown option --verbose"},
      {{"get", "{}", "extra"}, 2, "marrowlark-cli: too many arguments"},
      {{"frob"}, 1, "command frob not found"},
      {{"get", "{id: 1}"}, 1, "invalid request: syntax error at byte 1: invalid literal"},
      {{"get", "[1]"}, 1, "invalid args for command `get`"},
      {{"get", "-"}, 1, "no arguments on standard input"},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Run help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"--stdio", "--db NAME", "MARROWLARK_PASSPHRASE", "export_json", "Example", "list_summaries",
                           "search_summaries", "save_note", "restore_note", "history_summaries", "history_version",
                           "stats answers"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  Run version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "marrowlark-cli " ML_VERSION "\n");
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The one-shot form reads its arguments with the request path's parser: the
// same refusals, on standard error, quoting nothing of the arguments.
TEST_F(CliTest, OneShotRefusesHostileArgumentsWithoutEcho) {
  const struct {
    std::string args;
    const char* err;
  } cases[] = {
      {nested(MAX_REQUEST_DEPTH), "invalid args for command `page_count`: expected a map of named arguments, got a sequence\n"},
      {nested(MAX_REQUEST_DEPTH + 1), "invalid request: nesting too deep\n"},
      {nested(300), "invalid request: nesting too deep\n"},
      {nested(100'000), "invalid request: nesting too deep\n"},
      {nested(1'000'000), "invalid request: nesting too deep\n"},
      {R"({"name":"n","passphrase":"hunter2\q"})", "invalid request: syntax error at byte 34: invalid escape\n"},
  };
  for (const auto& c : cases) {
    for (bool from_stdin : {false, true}) {
      Run r = from_stdin ? run({"page_count", "-"}, c.args + "\n") : run({"page_count", c.args});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err) << c.args.substr(0, 40);
      EXPECT_EQ(r.out, "");
    }
  }
}

// An over-long line is answered in line and skipped to its end; the lines
// around it are served as usual, one at exactly the bound included.
TEST_F(CliTest, StdioRefusesOverLongLinesAndGoesOn) {
  const size_t bound = 64;
  const std::string at_bound = R"({"cmd":"close_db","args":null})" + std::string(bound - 30, ' ');
  ASSERT_EQ(at_bound.size(), bound);
  const std::string input = std::string(R"({"cmd":"close_db"})" "\n") +
                            R"({"cmd":"open_db","args":{"name":"n","passphrase":"hunter2)" + std::string(1000, 'x') +
                            "\"}}\n" + at_bound + "\n" + at_bound + " \n" + std::string(100'000, '[') + "\n" +
                            R"({"cmd":"page_count"})";  // the last line has no line break
  std::istringstream in(input);
  std::ostringstream out;
  EXPECT_TRUE(serve_stdio(state, env, in, out, bound));
  const std::string too_long = R"({"error":"invalid request: longer than 64 bytes"})";
  EXPECT_EQ(lines(out.str()), (std::vector<std::string>{R"({"ok":null})", too_long, R"({"ok":null})", too_long,
                                                        too_long, R"({"error":"no database is open"})"}));
}

TEST_F(CliTest, PassphraseVariableLeavesTheEnvironmentAtStart) {
#ifdef _WIN32
  const char* child_sees_it = "if defined MARROWLARK_PASSPHRASE (exit 0) else (exit 1)";  // cmd.exe
#else
  const char* child_sees_it = "test -n \"${MARROWLARK_PASSPHRASE+set}\"";
#endif
  for (bool with_db : {true, false}) {
#ifdef _WIN32
    ASSERT_EQ(::_putenv_s("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91"), 0);
#else
    ASSERT_EQ(::setenv("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91", 1), 0);
#endif
    ASSERT_EQ(std::system(child_sees_it), 0);  // the check itself works
    Run r = with_db ? run({"--db", "notes", "page_count"}) : run({"--stdio"}, R"({"cmd":"load_password"})" "\n");
    EXPECT_EQ(r.status, 0) << r.err;  // with --db the value opened the database
    EXPECT_EQ(std::getenv("MARROWLARK_PASSPHRASE"), nullptr);
    EXPECT_NE(std::system(child_sees_it), 0);
    EXPECT_EQ(run({"close_db"}).status, 0);
  }
}

// A standard output that takes `room` bytes and fails every write after them
// (a disk that fills up while the answer is written).
class FullOutput : public std::streambuf {
 public:
  explicit FullOutput(size_t room) : room_(room) {}
  std::string written;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (written.size() >= room_) return traits_type::eof();
    written.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t taken = std::min(size_t(n), room_ - std::min(room_, written.size()));
    written.append(s, taken);
    return std::streamsize(taken);
  }

 private:
  size_t room_;
};

// Every form's standard output is checked: an answer cut short or not written
// at all ends the run with a message and status 1, never 0. --stdio stops at
// the first answer it cannot write (the put after it never runs).
TEST_F(CliTest, OutputThatCannotBeWrittenEndsTheRunWithStatusOne) {
  env.set_var("MARROWLARK_PASSPHRASE", "pw");
  ASSERT_EQ(run({"--db", "notes", "put", R"({"collection":"notes","payload":"kept"})"}).status, 0);
  ASSERT_EQ(run({"close_db"}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    size_t room;
  } cases[] = {
      {"help", {"--help"}, "", 100},
      {"stdio",
       {"--stdio"},
       R"({"cmd":"open_db","args":{"name":"notes","passphrase":"pw"}})" "\n"
       R"({"cmd":"put","args":{"collection":"notes","payload":"lost"}})" "\n",
       5},
      {"one-shot export", {"--db", "notes", "export_json"}, "", 0},
      {"one-shot, cut short", {"--db", "notes", "export_json"}, "", 30},
      {"salvage", {"--db", "notes", "salvage"}, "", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullOutput full(c.room);
    std::ostream out(&full);
    std::istringstream in(c.input);
    std::ostringstream err;
    EXPECT_EQ(run_cli(c.args, state, env, in, out, err), 1);
    EXPECT_EQ(full.written.size(), c.room);
    const std::string e = err.str();
    EXPECT_EQ(e.substr(e.rfind('\n', e.size() - 2) + 1), "failed to write to standard output\n") << e;
    ASSERT_EQ(run({"close_db"}).status, 0);
  }
  EXPECT_EQ(run({"--db", "notes", "list", R"({"collection":"notes"})"}).out.find("\"id\":2"), std::string::npos);
}

// Arguments on the command line are visible in the process list: a secret
// among them is still taken, with a warning that points to the ways around it.
TEST_F(CliTest, SecretsInTheArgumentsAreTakenWithAWarning) {
  const std::string warning_end =
      "\" in the command's arguments is visible to every user in the process list; give the arguments as - (the "
      "next line of standard input) instead, or, for a database's passphrase, use --db NAME with "
      "MARROWLARK_PASSPHRASE\n";
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* secret;  // the member warned of, or nothing
  } cases[] = {
      {{"open_db", R"({"name":"notes","passphrase":"Zebra-Quartz-91"})"}, "", "passphrase"},
      {{"save_password", R"({"password":"hunter2"})"}, "", "password"},
      {{"save_key", R"({"key":[1,2,3]})"}, "", "key"},
      {{"open_db", "-"}, R"({"name":"notes","passphrase":"Zebra-Quartz-91"})" "\n", nullptr},
      {{"load_password", R"({})"}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Run r = run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.secret ? "marrowlark-cli: warning: the \"" + std::string(c.secret) + warning_end : "");
    ASSERT_EQ(run({"close_db"}).status, 0);
  }
  EXPECT_NE(run({"--help"}).out.find("process list"), std::string::npos);
}

// Linux only: a forked child under an address-space limit (setrlimit). The
// end-to-end script shows the same under Linux.
#ifndef _WIN32
// The size of this process's address space, in bytes.
size_t address_space_now() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * size_t(::sysconf(_SC_PAGESIZE));
}

// Running out of memory while a line is read or parsed is an error answer, and
// serving goes on with the next line. Run in a child process whose address
// space is capped a little above what it holds: a 200 MiB line cannot be held
// (read), and 8 MiB of "[1,1,…]" cannot be built (parsed: each element takes
// several times its two bytes).
TEST_F(CliTest, StdioAnswersRunningOutOfMemoryAndGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator reserves its shadow memory up front and aborts
  // instead of failing an allocation: an address-space limit cannot be shown here.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  ml::testing::TempDir out_dir;
  const std::string out_path = out_dir.file("answers");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string input = R"({"cmd":"import_json","args":{"json":")" + std::string(200 << 20, 'a') + "\"}}\n";
    input += R"({"cmd":"close_db"})" "\n";
    input += R"({"cmd":"page_count","args":[)";
    for (int i = 0; i < (4 << 20); ++i) input += "1,";
    input += "1]}\n" R"({"cmd":"close_db"})" "\n";
    std::istringstream in(std::move(input));
    std::ostringstream out;
    const size_t cap = address_space_now() + (48 << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const bool served = serve_stdio(state, env, in, out);
    std::ofstream(out_path) << out.str();
    _exit(served ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream answers(out_path);
  std::stringstream text;
  text << answers.rdbuf();
  const std::string not_run = R"({"error":"out of memory: the request was not run"})";
  EXPECT_EQ(lines(text.str()), (std::vector<std::string>{not_run, R"({"ok":null})", not_run, R"({"ok":null})"}));
}
#endif

}  // namespace
}  // namespace ml::desktop
