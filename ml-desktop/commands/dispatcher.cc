// The command table and the body of each command. A database command reads its
// arguments first, then holds the `db` lock from its check of the slot until
// its last engine operation has finished.
#include "ml-desktop/commands/dispatcher.h"

#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "interchange/export_document.h"
#include "interchange/interchange.h"
#include "ml-desktop/commands/args.h"
#include "ml-desktop/credentials/credentials.h"
#include "ml-desktop/credentials/data_dir.h"
#include "ml-desktop/commands/dto.h"

namespace ml::desktop {
namespace {

constexpr std::string_view kNoDatabase = "no database is open";
// The collection the page keeps its notes in.
constexpr std::string_view kNotes = "notes";
// import_encrypted has always said it differently; callers match on the text.
constexpr std::string_view kNoDatabaseImportEncrypted = "database not open";

struct Call {
  AppState& state;
  Env& env;
  std::string_view name;
  Args args;
  // Set while an engine operation that changes the database runs (see
  // `changing`); still set after a fault inside one.
  bool changing = false;
};

// Runs `op`, an engine operation that changes the database. A fault thrown out
// of it may have left the database half-changed, which the mark records.
template <typename Op>
auto changing(Call& c, Op&& op) {
  c.changing = true;
  auto result = op();
  c.changing = false;
  return result;
}

std::string fault_message(std::string_view command, const char* what) {
  std::string message = "internal fault in command `" + std::string(command) + "`";
  if (what != nullptr) message += std::string(": ") + what;
  return message;
}

template <typename T>
CmdResult<T> engine(EResult<T> r) {
  if (!r) return r.error().to_string();
  return std::move(r).value();
}
CmdResult<Text> engine(EResult<std::string> r) {
  if (!r) return r.error().to_string();
  return Text{std::move(r).value()};
}
CmdResult<bool> engine(Status s) {
  if (!s) return s.error().to_string();
  return true;
}

// The end of every command that changes records: the committed change is
// carried into the page file and the log emptied.
// The change is committed before this runs, so the command answers as
// committed whatever happens here: a checkpoint that fails (a full disk, say)
// leaves the change in the log, where the engine keeps serving it, and is
// tried again by the next change and at the next opening. An error answer
// would tell the user to save again, and a second save would store a second
// note. The failure goes to standard error.
void flush_after_change(Call& c, Database& db) {
  if (Status flushed = changing(c, [&] { return db.flush_cache(); }); !flushed.ok()) {
    c.env.stderr_line("ml-desktop: `" + std::string(c.name) + "` committed; its checkpoint failed and will be retried: " +
                      flushed.error().to_string());
  }
}

// Runs `body` on the open database while holding the lock. Running out of
// memory outside every changing operation (reading, decoding, building an
// answer) left the database as it was: the command fails and the lock stays
// sound. Any other fault, and running out of memory inside a changing
// operation, unwinds through the guard, which breaks the lock for good.
template <typename Body>
Answer with_db(Call& c, Body&& body, std::string_view empty_message = kNoDatabase) {
  auto guard = c.state.lock_db();
  if (guard.broken()) return std::string(POISONED_LOCK_MESSAGE);
  Database* db = guard.db();
  if (!db) return std::string(empty_message);
  try {
    c.state.run_fault_hook(c.name);
    if constexpr (std::is_invocable_v<Body, Database&, AppState::DbGuard&>) {
      return body(*db, guard);
    } else {
      return body(*db);
    }
  } catch (const std::bad_alloc& e) {
    if (c.changing) throw;
    return fault_message(c.name, e.what()) + " (nothing was changed)";
  }
}

// An array of record_dto values, written as text straight from the records the
// engine hands over: nothing is copied but the text itself.
template <typename Visit>
Answer records_to_json(Visit&& visit_records) {
  RecordListWriter writer;
  ML_TRY(engine(visit_records([&](const Record& r) { writer.add(r); })));
  return Answer::from_json_text(std::move(writer).finish());
}

// --- database lifecycle ----------------------------------------------------

CmdResult<Text> data_dir(Call& c) {
  auto dir = resolve_data_dir(c.env);
  if (!dir) return std::string("failed to get app data dir: unknown path");
  return Text{*dir};
}

// Whether `name` has a database and whether it holds records, from its files
// alone: a front end asks for the passphrase of an empty one twice, since any
// passphrase opens it and the first note saved keeps it.
Answer db_status(Call& c) {
  ML_ASSIGN_OR_RETURN(Text name, c.args.string("name"));
  ML_ASSIGN_OR_RETURN(Text dir, data_dir(c));
  ML_ASSIGN_OR_RETURN(DatabaseStatus status, engine(database_status(c.env, database_file(c.env, dir.str, name.str))));
  Json answer = Json::object();
  answer["exists"] = status.exists;
  answer["empty"] = status.empty;
  return answer;
}

Answer open_db(Call& c) {
  ML_ASSIGN_OR_RETURN(Text name, c.args.string("name"));
  ML_ASSIGN_OR_RETURN(SecretBytes passphrase, c.args.secret_string("passphrase"));
  {
    auto guard = c.state.lock_db();
    if (guard.broken()) return std::string(POISONED_LOCK_MESSAGE);
    guard.reset();
  }
  ML_ASSIGN_OR_RETURN(Text dir, data_dir(c));
  if (auto created = c.env.create_dir_all(dir.str); !created)
    return "failed to create data dir " + dir.str + ": " + created.error().to_string();
  std::string path = database_file(c.env, dir.str, name.str);

  // The slow step (key derivation, index rebuild) runs without the lock.
  ML_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                      engine(Database::open(c.env, path, passphrase.bytes(), c.state.open_options())));
  passphrase.wipe();
  ML_ASSIGN_OR_RETURN(uint64_t pages, engine(db->page_count()));  // failure closes `db`
  Json info = db_info(db->path(), db->meta().schema_version, pages);

  auto guard = c.state.lock_db();
  if (guard.broken()) return std::string(POISONED_LOCK_MESSAGE);  // `db` is closed on return
  guard.reset(std::move(db));
  return info;
}

Answer close_db(Call& c) {
  auto guard = c.state.lock_db();
  if (guard.broken()) return std::string(POISONED_LOCK_MESSAGE);
  guard.reset();
  return Json(nullptr);
}

// --- records ---------------------------------------------------------------

Answer get(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(Record r, engine(db.get(id)));
    return record_dto(r);
  });
}

Answer put(Call& c) {
  ML_ASSIGN_OR_RETURN(Text collection, c.args.string("collection"));
  ML_ASSIGN_OR_RETURN(Text payload, c.args.string("payload"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(uint64_t id,
                        engine(changing(c, [&] { return db.put(collection.str, as_bytes(payload.str)); })));
    flush_after_change(c, db);
    return Json(id);
  });
}

Answer update(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  ML_ASSIGN_OR_RETURN(Text payload, c.args.string("payload"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_TRY(engine(changing(c, [&] { return db.update(id, as_bytes(payload.str)); })));
    flush_after_change(c, db);
    return Json(nullptr);
  });
}

Answer delete_(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_TRY(engine(changing(c, [&] { return db.delete_record(id); })));
    flush_after_change(c, db);
    return Json(nullptr);
  });
}

Answer list(Call& c) {
  ML_ASSIGN_OR_RETURN(Text collection, c.args.string("collection"));
  return with_db(c, [&](Database& db) -> Answer {
    // A record the listing could not read has already failed it, as a
    // separate read of it would fail.
    return records_to_json([&](auto&& visit) { return db.visit_collection(collection.str, visit); });
  });
}

// `collection` (optional) keeps the hits of that collection alone, before the
// cap: the page asks for notes, which history entries would otherwise crowd out.
Answer search(Call& c) {
  ML_ASSIGN_OR_RETURN(Text query, c.args.string("query"));
  ML_ASSIGN_OR_RETURN(std::optional<std::string> collection, c.args.optional_string("collection"));
  return with_db(c, [&](Database& db) -> Answer {
    return records_to_json([&](auto&& visit) { return db.visit_search(query.str, visit, collection); });
  });
}

Answer history(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, engine(db.history(id)));
    return Answer::from_json_text(history_list_text(entries));
  });
}

Answer restore(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  ML_ASSIGN_OR_RETURN(uint32_t version, c.args.u32("version"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_TRY(engine(changing(c, [&] { return db.restore(id, version); })));
    flush_after_change(c, db);
    return Json(nullptr);
  });
}

// --- what the page shows ----------------------------------------------------
// The page lists summaries and loads a note's text (get) only when it is
// opened; a save answers with the summary it patches its list with.

template <typename Visit>
Answer summaries_to_json(Database& db, AppState::DbGuard& guard, Visit&& visit_records) {
  SummaryListWriter writer;
  TitleCache& titles = guard.titles();
  ML_TRY(engine(visit_records([&](const Record& r) { writer.add(r, titles.title(db.changes(), r)); })));
  return Answer::from_json_text(std::move(writer).finish());
}

// The summary of a note just changed, checkpointed as every change is.
Answer changed_note_summary(Call& c, Database& db, uint64_t id) {
  flush_after_change(c, db);
  ML_ASSIGN_OR_RETURN(Record r, engine(db.get(id)));
  return summary_dto(r);
}

Answer list_summaries(Call& c) {
  ML_ASSIGN_OR_RETURN(Text collection, c.args.string("collection"));
  return with_db(c, [&](Database& db, AppState::DbGuard& guard) -> Answer {
    return summaries_to_json(db, guard, [&](auto&& visit) { return db.visit_collection(collection.str, visit); });
  });
}

Answer search_summaries(Call& c) {
  ML_ASSIGN_OR_RETURN(Text query, c.args.string("query"));
  return with_db(c, [&](Database& db, AppState::DbGuard& guard) -> Answer {
    return summaries_to_json(db, guard, [&](auto&& visit) { return db.visit_search(query.str, visit, kNotes); });
  });
}

Answer save_note(Call& c) {
  ML_ASSIGN_OR_RETURN(std::optional<uint64_t> id, c.args.optional_u64("id"));
  ML_ASSIGN_OR_RETURN(Text payload, c.args.take_string("payload"));
  return with_db(c, [&](Database& db) -> Answer {
    if (id) {
      ML_TRY(engine(changing(c, [&] { return db.update(*id, as_bytes(payload.str)); })));
    } else {
      ML_ASSIGN_OR_RETURN(id, engine(changing(c, [&] { return db.put(kNotes, as_bytes(payload.str)); })));
    }
    return changed_note_summary(c, db, *id);
  });
}

Answer restore_note(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  ML_ASSIGN_OR_RETURN(uint32_t version, c.args.u32("version"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_TRY(engine(changing(c, [&] { return db.restore(id, version); })));
    return changed_note_summary(c, db, id);
  });
}

Answer history_summaries(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, engine(db.history(id)));
    Json list = Json::array();
    for (const HistoryEntry& e : entries) list.push_back(history_summary_dto(e));
    return list;
  });
}

Answer history_version(Call& c) {
  ML_ASSIGN_OR_RETURN(uint64_t id, c.args.u64("id"));
  ML_ASSIGN_OR_RETURN(uint32_t version, c.args.u32("version"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(std::vector<HistoryEntry> entries, engine(db.history(id)));
    for (const HistoryEntry& e : entries)
      if (e.version == version) return history_dto(e);
    return EngineError::record_not_found(id).to_string();  // as restore says it
  });
}

// The status panel's figures. The two that walk every record are kept until
// the database changes: the panel asks every two seconds.
Answer stats(Call& c) {
  return with_db(c, [&](Database& db, AppState::DbGuard& guard) -> Answer {
    ML_ASSIGN_OR_RETURN(uint64_t pages, engine(db.page_count()));
    std::optional<AppState::DbGuard::RecordFigures>& figures = guard.record_figures();
    if (!figures || figures->changes != db.changes()) {
      AppState::DbGuard::RecordFigures fresh{db.changes()};
      ML_TRY(engine(db.visit_collection(kNotes, [&](const Record&) { ++fresh.notes; })));
      ML_ASSIGN_OR_RETURN(fresh.export_bytes, engine(export_json_size(db)));
      figures = fresh;
    }
    Json j = Json::object();
    j["pages"] = pages;
    j["records"] = figures->notes;
    j["terms"] = db.term_count();
    j["export_bytes"] = figures->export_bytes;
    return j;
  });
}

Answer page_count(Call& c) {
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(uint64_t n, engine(db.page_count()));
    return Json(n);
  });
}

Answer index_term_count(Call& c) {
  return with_db(c, [&](Database& db) -> Answer { return Json(db.term_count()); });
}

// --- interchange -----------------------------------------------------------

Answer export_json_(Call& c) {
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(Text text, engine(export_json_string_literal(db)));
    return Answer::from_json_text(std::move(text.str));
  });
}

Answer import_json_(Call& c) {
  ML_ASSIGN_OR_RETURN(Text text, c.args.take_string("json"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(std::vector<Record> records, engine(read_export_document(text.str)));
    std::string().swap(text.str);  // not needed any more while the records are written
    ML_ASSIGN_OR_RETURN(uint64_t n, engine(changing(c, [&] { return db.import_records(std::move(records)); })));
    flush_after_change(c, db);
    return Json(n);
  });
}

Answer export_encrypted_(Call& c) {
  ML_ASSIGN_OR_RETURN(SecretBytes passphrase, c.args.secret_string("passphrase"));
  return with_db(c, [&](Database& db) -> Answer {
    ML_ASSIGN_OR_RETURN(Text text, engine(export_encrypted(db, passphrase.bytes())));
    return Json(std::move(text.str));
  });
}

Answer import_encrypted_(Call& c) {
  ML_ASSIGN_OR_RETURN(SecretBytes passphrase, c.args.secret_string("passphrase"));
  ML_ASSIGN_OR_RETURN(Text data, c.args.take_string("data"));
  // Checkpointed as every other change is: a large restore left in the log
  // would have the next opening replay all of it.
  return with_db(
      c,
      [&](Database& db) -> Answer {
        ML_ASSIGN_OR_RETURN(std::vector<Record> records,
                            engine(read_backup_records(passphrase.bytes(), data.str)));
        std::string().swap(data.str);
        ML_ASSIGN_OR_RETURN(uint64_t n, engine(changing(c, [&] { return db.import_records(std::move(records)); })));
        flush_after_change(c, db);
        return Json(n);
      },
      kNoDatabaseImportEncrypted);
}

// --- saved credentials -----------------------------------------------------

Answer save_password_(Call& c) {
  ML_ASSIGN_OR_RETURN(SecretBytes password, c.args.secret_string("password"));
  return save_password(c.env, password.bytes());
}
Answer load_password_(Call& c) { return load_password(c.env); }
Answer delete_password_(Call& c) { return delete_password(c.env); }
Answer save_key_(Call& c) {
  ML_ASSIGN_OR_RETURN(Bytes key, c.args.byte_array("key"));
  SecretBytes secret(std::move(key));
  return save_key(c.env, secret.bytes());
}
Answer load_key_(Call& c) { return load_key(c.env); }
Answer delete_key_(Call& c) { return delete_key(c.env); }

struct Command {
  std::string_view name;
  Answer (*run)(Call&);
};

constexpr Command kCommands[] = {
    {"open_db", open_db},
    {"close_db", close_db},
    {"db_status", db_status},
    {"get", get},
    {"put", put},
    {"update", update},
    {"delete", delete_},
    {"list", list},
    {"search", search},
    {"history", history},
    {"restore", restore},
    {"page_count", page_count},
    {"list_summaries", list_summaries},
    {"search_summaries", search_summaries},
    {"save_note", save_note},
    {"restore_note", restore_note},
    {"history_summaries", history_summaries},
    {"history_version", history_version},
    {"stats", stats},
    {"index_term_count", index_term_count},
    {"export_json", export_json_},
    {"import_json", import_json_},
    {"export_encrypted", export_encrypted_},
    {"import_encrypted", import_encrypted_},
    {"save_password", save_password_},
    {"load_password", load_password_},
    {"delete_password", delete_password_},
    {"save_key", save_key_},
    {"load_key", load_key_},
    {"delete_key", delete_key_},
};

}  // namespace

namespace {

template <typename ArgsJson>
Answer dispatch_with(AppState& state, Env& env, std::string_view command, ArgsJson& args) {
  const Command* found = nullptr;
  for (const Command& c : kCommands)
    if (c.name == command) found = &c;
  if (!found) return "command " + std::string(command) + " not found";

  Call call{state, env, found->name, Args(found->name, args)};
  ML_TRY(call.args.check_object());
  try {
    return found->run(call);
  } catch (const std::exception& e) {
    return fault_message(found->name, e.what());
  } catch (...) {
    return fault_message(found->name, nullptr);
  }
}

}  // namespace

Answer dispatch(AppState& state, Env& env, std::string_view command, const nlohmann::json& args) {
  return dispatch_with(state, env, command, args);
}

Answer dispatch(AppState& state, Env& env, std::string_view command, nlohmann::json&& args) {
  return dispatch_with(state, env, command, args);
}

}  // namespace ml::desktop
