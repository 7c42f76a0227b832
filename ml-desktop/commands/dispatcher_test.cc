// The command surface through the dispatcher: argument checking, empty-slot
// messages, the open/close lifecycle, every command's main path, the broken
// lock, and lossy payload text.
#include "ml-desktop/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/base64.h"
#include "interchange/export_document.h"
#include "ml-desktop/commands/command_test_fixture.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/title.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

using nlohmann::json;
const std::string kReplacement = "\xEF\xBF\xBD";

class DispatcherTest : public testing::CommandTest {
 protected:
  Json open(const std::string& name, const std::string& passphrase = "pw") {
    return ok("open_db", {{"name", name}, {"passphrase", passphrase}});
  }
  uint64_t wal_size(const std::string& db_file) {
    return std::filesystem::file_size(env.data_file(db_file + "-wal"));
  }
};

// Every database command with arguments that pass the dispatcher's checks.
const struct {
  const char* cmd;
  json args;
} kDatabaseCommands[] = {
    {"get", {{"id", 1}}},
    {"put", {{"collection", "notes"}, {"payload", ""}}},
    {"update", {{"id", 1}, {"payload", "x"}}},
    {"delete", {{"id", 1}}},
    {"list", {{"collection", "notes"}}},
    {"search", {{"query", "x"}}},
    {"history", {{"id", 1}}},
    {"restore", {{"id", 1}, {"version", 1}}},
    {"page_count", json::object()},
    {"index_term_count", json::object()},
    {"export_json", json::object()},
    {"import_json", {{"json", "{}"}}},
    {"export_encrypted", {{"passphrase", "b"}}},
    {"import_encrypted", {{"passphrase", "b"}, {"data", "x"}}},
    {"list_summaries", {{"collection", "notes"}}},
    {"search_summaries", {{"query", "x"}}},
    {"save_note", {{"payload", "x"}}},
    {"restore_note", {{"id", 1}, {"version", 1}}},
    {"history_summaries", {{"id", 1}}},
    {"history_version", {{"id", 1}, {"version", 1}}},
    {"stats", json::object()},
};

TEST_F(DispatcherTest, WithNoDatabaseOpenDatabaseCommandsSayTheSlotIsEmpty) {
  for (const auto& c : kDatabaseCommands) {
    std::string expected = std::string(c.cmd) == "import_encrypted" ? "database not open" : "no database is open";
    EXPECT_EQ(fail(c.cmd, c.args), expected) << c.cmd;
  }
  EXPECT_EQ(ok("close_db"), Json(nullptr));
}

TEST_F(DispatcherTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  // No database is open, so any message but a refusal would mean the body ran.
  const struct {
    const char* cmd;
    json args;
    const char* message;
  } cases[] = {
      {"get", {{"id", 1.5}}, "invalid args `id` for command `get`: invalid type: floating point `1.5`"},
      {"get", {{"id", -1}}, "invalid args `id` for command `get`: invalid value: integer `-1`"},
      {"get", {{"id", "1"}}, "invalid args `id` for command `get`: invalid type: string \"1\""},
      {"get", json::object(), "invalid args `id` for command `get`: missing required key `id`"},
      {"get", json::parse(R"({"id": 18446744073709551616})"), "invalid args `id` for command `get`: invalid type: floating point"},
      {"get", {{"id", 1.0}}, "invalid args `id` for command `get`: invalid type: floating point `1.0`"},
      {"get", {{"id", nullptr}}, "invalid args `id` for command `get`: invalid type: null"},
      {"restore", {{"version", 1}}, "invalid args `id` for command `restore`: missing required key `id`"},
      {"restore", {{"id", 1}, {"version", 4294967296}}, "invalid args `version` for command `restore`: invalid value: integer `4294967296`"},
      {"restore", {{"id", 1}, {"version", -1}}, "invalid args `version` for command `restore`: invalid value: integer `-1`"},
      {"restore", {{"id", 1}, {"version", 1.5}}, "invalid args `version` for command `restore`: invalid type: floating point `1.5`"},
      {"restore", {{"id", 1}, {"version", "1"}}, "invalid args `version` for command `restore`: invalid type: string"},
      {"restore", {{"id", 1}}, "invalid args `version` for command `restore`: missing required key `version`"},
      // Table order: the first bad argument is the one named.
      {"restore", {{"id", -1}, {"version", -1}}, "invalid args `id` for command `restore`"},
      {"put", {{"collection", 5}, {"payload", 5}}, "invalid args `collection` for command `put`: invalid type: integer `5`, expected a string"},
      {"put", {{"collection", "notes"}}, "invalid args `payload` for command `put`: missing required key `payload`"},
      {"import_encrypted", {{"passphrase", "p"}}, "invalid args `data` for command `import_encrypted`"},
      {"open_db", {{"name", "x"}, {"passphrase", 7}}, "invalid args `passphrase` for command `open_db`: invalid type: expected a string"},
      {"save_password", json::object(), "invalid args `password` for command `save_password`: missing required key"},
      {"save_key", {{"key", {1, 256}}}, "invalid args `key` for command `save_key`: invalid value: integer `256` at index 1"},
      {"save_key", {{"key", {-1}}}, "invalid args `key` for command `save_key`: invalid value: integer `-1` at index 0"},
      {"save_key", {{"key", {1.5}}}, "invalid args `key` for command `save_key`: invalid type: floating point `1.5` at index 0"},
      {"save_key", {{"key", "AAEC"}}, "invalid args `key` for command `save_key`: invalid type: string"},
      {"get", json::array({1}), "invalid args for command `get`: expected a map of named arguments"},
      {"save_note", {{"id", -1}, {"payload", "x"}}, "invalid args `id` for command `save_note`: invalid value: integer `-1`"},
      {"save_note", {{"id", "1"}, {"payload", "x"}}, "invalid args `id` for command `save_note`: invalid type: string"},
      {"save_note", {{"id", 1}}, "invalid args `payload` for command `save_note`: missing required key `payload`"},
      {"history_version", {{"id", 1}}, "invalid args `version` for command `history_version`: missing required key"},
      {"search_summaries", {{"query", 1}}, "invalid args `query` for command `search_summaries`: invalid type: integer"},
  };
  for (const auto& c : cases) {
    std::string message = fail(c.cmd, c.args);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.cmd << " " << c.args.dump() << "\n  got: " << message;
  }
  // The bounds themselves are accepted, and keys a command does not use are ignored.
  EXPECT_EQ(fail("get", json::parse(R"({"id": 18446744073709551615, "extra": []})")), "no database is open");
  EXPECT_EQ(fail("restore", {{"id", 0}, {"version", 4294967295u}}), "no database is open");
  EXPECT_EQ(fail("save_note", {{"id", nullptr}, {"payload", ""}}), "no database is open");  // null: no id
  // A passphrase is never echoed in a refusal.
  EXPECT_EQ(fail("open_db", {{"name", "x"}, {"passphrase", {"hunter2"}}}).find("hunter2"), std::string::npos);
}

TEST_F(DispatcherTest, UnknownCommandRunsNothing) {
  EXPECT_EQ(fail("frobnicate"), "command frobnicate not found");
  EXPECT_EQ(fail("open_db ", {{"name", "x"}, {"passphrase", "pw"}}), "command open_db  not found");
  EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
}

TEST_F(DispatcherTest, OpenDbAnswersDbInfoInKeyOrderAndMatchesPageCount) {
  Json info = open("notes");
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "schema_version", "pages"}));
  EXPECT_EQ(info["path"], env.data_file("notes.ml"));
  EXPECT_EQ(info["schema_version"], 1);
  EXPECT_GE(info["pages"].get<uint64_t>(), 1u);
  EXPECT_EQ(ok("page_count"), info["pages"]);
  // Created private to the user, with its parents. (Windows has no modes: the
  // user's own profile folder keeps it private there.)
#ifndef _WIN32
  auto perms = std::filesystem::status(env.data_dir()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
#endif
}

TEST_F(DispatcherTest, OpenDbSanitisesTheName) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"My Notes!", "MyNotes.ml"}, {"../../x", "x.ml"},   {"\xC3\xA9t\xC3\xA9", "t.ml"}, {"", "default.ml"},
      {"...", "default.ml"},       {"a-b_C9", "a-b_C9.ml"}, {"C:\\x/y", "Cxy.ml"},
      // Windows' device names, in any case and however reached, get a file of their own.
      {"aux", "aux~.ml"},          {"Con", "Con~.ml"},      {"n.u.l", "nul~.ml"},   {"LPT9", "LPT9~.ml"},
      {"com0", "com0~.ml"},        {"aux~", "aux~.ml"},     {"com10", "com10.ml"},  {"auxiliary", "auxiliary.ml"},
      {"nul-", "nul-.ml"},         {"_aux", "_aux.ml"},     {"prn.txt", "prntxt.ml"},
  };
  for (const auto& c : cases) {
    Json info = open(c.name);
    EXPECT_EQ(info["path"], env.data_file(c.file)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/x.ml"));
  // Two names that sanitise alike open the same database.
  open("Same Name");
  Json id = ok("put", {{"collection", "notes"}, {"payload", "shared"}});
  open("SameName");
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "shared");
}

#ifndef _WIN32
// A device name's database kept as "aux.ml" before such names got their '~'
// still opens under its name, and db_status reads the same file.
TEST_F(DispatcherTest, ADeviceNamesOlderFileStillOpens) {
  open("elsewhere");
  Json id = ok("put", {{"collection", "notes"}, {"payload", "kept"}});
  ok("close_db");
  for (const char* suffix : {"", "-wal"})
    if (std::filesystem::exists(env.data_file(std::string("elsewhere.ml") + suffix)))
      std::filesystem::rename(env.data_file(std::string("elsewhere.ml") + suffix),
                              env.data_file(std::string("aux.ml") + suffix));
  EXPECT_EQ(ok("db_status", {{"name", "aux"}})["empty"], false);
  EXPECT_EQ(open("aux")["path"], env.data_file("aux.ml"));
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "kept");
  EXPECT_FALSE(std::filesystem::exists(env.data_file("aux~.ml")));
}
#endif

// The name is taken as open_db takes it; the answer comes from the files,
// with or without the database open, and creates none.
TEST_F(DispatcherTest, DbStatusTellsWhetherANameHasADatabaseAndWhetherItHoldsRecords) {
  const Json none = {{"exists", false}, {"empty", true}};
  EXPECT_EQ(ok("db_status", {{"name", "My Notes"}}), none);
  EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
  open("MyNotes");
  EXPECT_EQ(ok("db_status", {{"name", "My Notes"}}).dump(), R"({"exists":true,"empty":true})");
  ok("put", {{"collection", "notes"}, {"payload", "x"}});
  EXPECT_EQ(ok("db_status", {{"name", "My Notes"}}), Json({{"exists", true}, {"empty", false}}));
  ok("close_db");
  EXPECT_EQ(ok("db_status", {{"name", "MyNotes"}}), Json({{"exists", true}, {"empty", false}}));
  EXPECT_EQ(ok("db_status", {{"name", "other"}}), none);
  EXPECT_EQ(fail("db_status", json::object()).rfind("invalid args `name` for command `db_status`", 0), 0u);
}

// `collection` keeps one collection's hits; absent or null, the answer is the
// unrestricted one.
TEST_F(DispatcherTest, SearchTakesAnOptionalCollection) {
  open("notes");
  Json note = ok("put", {{"collection", "notes"}, {"payload", "shared word"}});
  ok("put", {{"collection", "drafts"}, {"payload", "shared word"}});
  const std::string all = ok("search", {{"query", "shared"}}).dump();
  EXPECT_EQ(ok("search", {{"query", "shared"}, {"collection", nullptr}}).dump(), all);
  Json notes = ok("search", {{"query", "shared"}, {"collection", "notes"}});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["id"], note);
  EXPECT_EQ(notes[0].dump(), Json::parse(all)[0].dump());
  EXPECT_EQ(fail("search", {{"query", "shared"}, {"collection", 5}}).rfind("invalid args `collection` for command `search`", 0), 0u);
}

TEST_F(DispatcherTest, CloseThenReopenKeepsTheRecords) {
  open("notes");
  Json id = ok("put", {{"collection", "notes"}, {"payload", "kept"}});
  EXPECT_EQ(ok("close_db"), Json(nullptr));
  EXPECT_EQ(fail("get", {{"id", id}}), "no database is open");
  EXPECT_EQ(ok("close_db"), Json(nullptr));
  open("notes");
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "kept");
}

TEST_F(DispatcherTest, FailedOpenLeavesNoDatabaseOpen) {
  open("notes", "right");
  ok("put", {{"collection", "notes"}, {"payload", "secret"}});
  open("other");
  std::string message = fail("open_db", {{"name", "notes"}, {"passphrase", "wrong"}});
  EXPECT_EQ(message.find("wrong"), std::string::npos);  // engine text, no passphrase
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(fail("page_count"), "no database is open");
  // The failed open released every file: the right passphrase works at once.
  open("notes", "right");
}

TEST_F(DispatcherTest, AnOpenDatabaseLocksOutEveryOtherOpener) {
  Json info = open("notes");
  // Another state in this process.
  AppState second(ml::testing::cheap_kdf());
  Answer again = dispatch(second, env, "open_db", {{"name", "notes"}, {"passphrase", "pw"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(dispatch(second, env, "page_count", json::object()).error(), "no database is open");
  // Another process. (Windows: the engine's own tests hold two processes to
  // the lock; cmd.exe knows no "NAME=value command" to start this one with.)
#ifndef _WIN32
  std::string cmd = "XDG_DATA_HOME='" + tmp.path() + "/data' MARROWLARK_PASSPHRASE=pw " ML_CLI_PATH
                    " --db notes page_count";
  auto [status, output] = run_process(cmd);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(output, again.error() + "\n");
#endif
  // The holder is unaffected.
  EXPECT_EQ(ok("page_count"), info["pages"]);
}

// The XDG rules and a POSIX error text (Windows: device_key_win32_test.cc has
// the known folder).
#ifndef _WIN32
TEST_F(DispatcherTest, DataDirectoryErrors) {
  env.set_var("XDG_DATA_HOME", "relative/dir");
  env.set_var("HOME", std::nullopt);
  EXPECT_EQ(fail("open_db", {{"name", "x"}, {"passphrase", "pw"}}), "failed to get app data dir: unknown path");
  EXPECT_EQ(fail("load_password"), "unknown path");
  EXPECT_EQ(fail("save_key", {{"key", json::array()}}), "unknown path");
  EXPECT_EQ(fail("delete_key"), "unknown path");

  env.set_var("HOME", "");
  EXPECT_EQ(fail("open_db", {{"name", "x"}, {"passphrase", "pw"}}), "failed to get app data dir: unknown path");

  // HOME alone is enough.
  env.set_var("XDG_DATA_HOME", std::nullopt);
  env.set_var("HOME", tmp.path() + "/home");
  EXPECT_EQ(open("x")["path"], tmp.path() + "/home/.local/share/local.marrowlark/x.ml");

  // A file in the way of the directory.
  ASSERT_TRUE(env.write_file(tmp.path() + "/blocker", as_bytes("x")).ok());
  env.set_var("XDG_DATA_HOME", tmp.path() + "/blocker");
  EXPECT_EQ(fail("open_db", {{"name", "x"}, {"passphrase", "pw"}}),
            "failed to create data dir " + tmp.path() + "/blocker/local.marrowlark: Not a directory (os error 20)");
  EXPECT_EQ(fail("page_count"), "no database is open");
}
#endif

TEST_F(DispatcherTest, RecordCommandsMainPaths) {
  open("notes");
  Json id = ok("put", {{"collection", "notes"}, {"payload", ""}});
  ASSERT_TRUE(id.is_number_unsigned());
  EXPECT_EQ(wal_size("notes.ml"), 0u);  // put flushed

  Json rec = ok("get", {{"id", id}});
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "collection", "created_at", "updated_at", "deleted", "payload"}));
  EXPECT_EQ(rec["id"], id);
  EXPECT_EQ(rec["collection"], "notes");
  EXPECT_EQ(rec["payload"], "");
  EXPECT_EQ(rec["deleted"], false);
  EXPECT_EQ(rec["created_at"].get<int64_t>() % 1000, 0);

  EXPECT_EQ(ok("update", {{"id", id}, {"payload", "first draft about penguins"}}), Json(nullptr));
  EXPECT_EQ(ok("update", {{"id", id}, {"payload", "second draft about walruses"}}), Json(nullptr));
  EXPECT_EQ(wal_size("notes.ml"), 0u);
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "second draft about walruses");

  Json history = ok("history", {{"id", id}});
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.size(), 2u);
  keys.clear();
  for (auto& [k, v] : history[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "created_at", "original_collection", "payload"}));
  EXPECT_EQ(history[1]["payload"], "first draft about penguins");
  EXPECT_EQ(history[1]["original_collection"], "notes");
  EXPECT_LT(history[0]["version"].get<uint32_t>(), history[1]["version"].get<uint32_t>());

  EXPECT_EQ(ok("restore", {{"id", id}, {"version", history[1]["version"]}}), Json(nullptr));
  EXPECT_EQ(wal_size("notes.ml"), 0u);
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "first draft about penguins");

  Json other = ok("put", {{"collection", "Notes"}, {"payload", "penguins elsewhere"}});
  Json listed = ok("list", {{"collection", "notes"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], ok("get", {{"id", id}}));
  EXPECT_EQ(ok("list", {{"collection", "notes "}}), Json::array());
  EXPECT_EQ(ok("list", {{"collection", "nothing"}}), Json::array());

  Json found = ok("search", {{"query", "penguins"}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["id"], id);
  EXPECT_EQ(found[1]["id"], other);
  EXPECT_EQ(ok("search", {{"query", "walruses"}}), Json::array());
  EXPECT_GT(ok("index_term_count").get<uint64_t>(), 0u);

  EXPECT_EQ(ok("delete", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(wal_size("notes.ml"), 0u);
  EXPECT_EQ(fail("get", {{"id", id}}), "record not found: id " + id.dump());
  EXPECT_EQ(fail("get", {{"id", 999}}), "record not found: id 999");
  EXPECT_EQ(ok("list", {{"collection", "notes"}}), Json::array());
  EXPECT_TRUE(env.stderr_lines().empty());
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A note's summary as the page lists it, from the note itself.
Json summary_of(const Json& rec) {
  const std::string payload = rec["payload"];
  return Json{{"id", rec["id"]}, {"title", note_title(as_bytes(payload))}, {"created_at", rec["created_at"]},
              {"updated_at", rec["updated_at"]}, {"size", payload.size()}};
}

TEST_F(DispatcherTest, ThePagesCommandsAnswerSummaries) {
  open("notes");
  Json first = ok("save_note", {{"payload", "Penguins of the south: a field diary"}});
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id", "title", "created_at", "updated_at", "size"}));
  EXPECT_EQ(first["title"], "Penguins south field diary");
  EXPECT_EQ(wal_size("notes.ml"), 0u);  // checkpointed as put is
  const Json id = first["id"];
  EXPECT_EQ(first, summary_of(ok("get", {{"id", id}})));

  Json second = ok("save_note", {{"id", id}, {"payload", "walruses \xc3\xa9t\xc3\xa9"}});
  EXPECT_EQ(second, summary_of(ok("get", {{"id", id}})));
  EXPECT_EQ(second["size"], 14);  // bytes stored, not characters shown
  EXPECT_EQ(fail("save_note", {{"id", 99}, {"payload", "x"}}), "record not found: id 99");

  ok("put", {{"collection", "Notes"}, {"payload", "walruses elsewhere"}});
  Json third = ok("save_note", {{"payload", ""}});
  EXPECT_EQ(third["title"], "(empty)");
  EXPECT_EQ(ok("list_summaries", {{"collection", "notes"}}), (Json{second, third}));
  // Notes alone: neither the other collection nor the history entry holding "penguins".
  EXPECT_EQ(ok("search_summaries", {{"query", "walruses"}}), Json{second});
  EXPECT_EQ(ok("search_summaries", {{"query", "penguins"}}), Json::array());

  const Json versions = ok("history_summaries", {{"id", id}});
  const Json full = ok("history", {{"id", id}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(keys_of(versions[0]),
            (std::vector<std::string>{"version", "created_at", "original_collection", "size", "preview"}));
  EXPECT_EQ(versions[0]["preview"], full[0]["payload"]);
  EXPECT_EQ(ok("history_version", {{"id", id}, {"version", versions[0]["version"]}}), full[0]);
  EXPECT_EQ(fail("history_version", {{"id", id}, {"version", 77}}), "record not found: id " + id.dump());

  Json restored = ok("restore_note", {{"id", id}, {"version", versions[0]["version"]}});
  EXPECT_EQ(restored["title"], "Penguins south field diary");
  EXPECT_EQ(restored, summary_of(ok("get", {{"id", id}})));
  EXPECT_EQ(wal_size("notes.ml"), 0u);
  EXPECT_EQ(fail("restore_note", {{"id", id}, {"version", 77}}), "record not found: id " + id.dump());

  // Titles are made once between changes: a change by any command (here the
  // plain update command, and an import) shows in the next listing and search.
  EXPECT_EQ(ok("search_summaries", {{"query", "penguins"}})[0]["title"], "Penguins south field diary");
  ok("update", {{"id", id}, {"payload", "penguins again, renamed"}});
  EXPECT_EQ(ok("search_summaries", {{"query", "penguins"}})[0]["title"], "Penguins again renamed");
  const std::string exported = ok("export_json").get<std::string>();
  ok("update", {{"id", id}, {"payload", "penguins, third title"}});
  EXPECT_EQ(ok("list_summaries", {{"collection", "notes"}})[0]["title"], "Penguins third title");
  ok("import_json", {{"json", exported}});
  EXPECT_EQ(ok("list_summaries", {{"collection", "notes"}})[0]["title"], "Penguins again renamed");
}

// A preview is 200 code points of the text, never part of one, ill-formed
// bytes read as history's payload reads them.
TEST_F(DispatcherTest, HistoryPreviewsAreTheFirstCodePointsOfEachVersion) {
  open("previews");
  const std::string long_text = std::string(150, 'a') + std::string(100, '\xff') + "\xf0\x9f\x98\x80 tail";
  const struct {
    std::string text;
    std::string preview;
  } cases[] = {
      {"", ""},
      {"short \xe2\x82\xac", "short \xe2\x82\xac"},
      {std::string(199, 'x') + "\xf0\x9f\x98\x80" + "y", std::string(199, 'x') + "\xf0\x9f\x98\x80"},
      {long_text, std::string(150, 'a') + [] { std::string r; for (int i = 0; i < 50; ++i) r += kReplacement; return r; }()},
  };
  const Json id = ok("save_note", {{"payload", "current"}})["id"];
  for (const auto& c : cases) {
    ok("save_note", {{"id", id}, {"payload", c.text}});
    ok("save_note", {{"id", id}, {"payload", "current"}});
  }
  const Json versions = ok("history_summaries", {{"id", id}});
  ASSERT_EQ(versions.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& v = versions[2 * i + 1];
    EXPECT_EQ(v["preview"], cases[i].preview) << i;
    EXPECT_EQ(v["size"], cases[i].text.size()) << i;
    EXPECT_LT(versions[2 * i]["version"].get<uint32_t>(), v["version"].get<uint32_t>());
  }
}

// The status panel's figures are those it computed from four commands, and
// follow every change, including one to another database.
TEST_F(DispatcherTest, StatsAreThePanelsFiguresAndFollowChanges) {
  auto expected = [&] {
    const std::string document = ok("export_json").get<std::string>();
    return Json{{"pages", ok("page_count")},
                {"records", ok("list", {{"collection", "notes"}}).size()},
                {"terms", ok("index_term_count")},
                {"export_bytes", document.size()}};
  };
  open("figures");
  EXPECT_EQ(ok("stats"), expected());
  const Json id = ok("save_note", {{"payload", "caf\xc3\xa9 \"quoted\"\n\x01"}})["id"];
  ok("put", {{"collection", "other"}, {"payload", "elsewhere"}});
  EXPECT_EQ(ok("stats"), expected());
  ok("save_note", {{"id", id}, {"payload", "\xff binary now"}});
  EXPECT_EQ(ok("stats"), expected());
  ok("delete", {{"id", id}});
  EXPECT_EQ(ok("stats"), expected());
  ok("import_json", {{"json", ok("export_json").get<std::string>()}});
  EXPECT_EQ(ok("stats"), expected());
  open("another");
  EXPECT_EQ(ok("stats"), expected());
  EXPECT_EQ(ok("stats")["records"], 0);
}

TEST_F(DispatcherTest, ExportAndImportRoundTrips) {
  open("source");
  Json id = ok("put", {{"collection", "notes"}, {"payload", "moved by json"}});
  Json text = ok("export_json");
  ASSERT_TRUE(text.is_string());
  Json backup = ok("export_encrypted", {{"passphrase", "backup pw"}});
  ASSERT_TRUE(backup.is_string());

  open("by-json");
  EXPECT_EQ(ok("import_json", {{"json", text}}), 1);
  EXPECT_EQ(wal_size("by-json.ml"), 0u);  // import_json flushed
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "moved by json");
  EXPECT_FALSE(fail("import_json", {{"json", "not json"}}).empty());

  open("by-backup");
  EXPECT_EQ(ok("import_encrypted", {{"passphrase", "backup pw"}, {"data", backup}}), 1);
  EXPECT_EQ(wal_size("by-backup.ml"), 0u);  // import_encrypted flushed: no log to replay at the next opening
  EXPECT_EQ(ok("get", {{"id", id}})["payload"], "moved by json");
}

// A change whose checkpoint fails after its commit (the page file cannot grow
// on a full disk, or its flush fails) answers as committed: an error would have
// the user save again and store the note twice. Reads see the change at once,
// the next command carries it into the page file, and a reopening finds it once.
TEST_F(DispatcherTest, ACommittedChangeAnswersAsCommittedWhenItsCheckpointFails) {
  using Op = ml::testing::FaultEnv::Op;
  const struct {
    const char* cmd;
    json args;
    Json answer;
    Op op;
    int nth;
    std::vector<std::string> notes;  // the texts afterwards, by id
  } cases[] = {
      {"put", {{"collection", "notes"}, {"payload", "kept"}}, Json(3), Op::Reserve, 1, {"one", "two", "kept"}},
      // The first flush is the log's, at the commit; the second the page file's.
      {"update", {{"id", 1}, {"payload", "edited"}}, Json(nullptr), Op::Sync, 2, {"edited", "two"}},
      {"delete", {{"id", 2}}, Json(nullptr), Op::Sync, 2, {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    ml::testing::FaultEnv disk(env);
    AppState app{ml::testing::cheap_kdf()};
    auto run = [&](std::string_view cmd, const json& args) {
      Answer a = dispatch(app, disk, cmd, args);
      EXPECT_TRUE(a.ok()) << cmd << ": " << (a.ok() ? "" : a.error());
      return a.ok() ? a.value() : Json();
    };
    auto texts = [&] {
      std::vector<std::string> out;
      for (const Json& r : run("list", {{"collection", "notes"}})) out.push_back(r["payload"]);
      return out;
    };
    const std::string name = std::string("full-") + c.cmd;
    run("open_db", {{"name", name}, {"passphrase", "pw"}});
    run("put", {{"collection", "notes"}, {"payload", "one"}});
    run("put", {{"collection", "notes"}, {"payload", "two"}});

    const int disk_full = ml::testing::disk_full_failure().code;
    disk.fail_nth(c.op, c.nth, IoError::from_os(disk_full));
    EXPECT_EQ(run(c.cmd, c.args), c.answer);
    EXPECT_EQ(disk.stderr_lines(),
              std::vector<std::string>{"ml-desktop: `" + std::string(c.cmd) +
                                       "` committed; its checkpoint failed and will be retried: I/O error: " +
                                       IoError::from_os(disk_full).to_string()});
    EXPECT_GT(wal_size(name + ".ml"), 0u) << "the log keeps the change";
    EXPECT_EQ(texts(), c.notes);

    // The next command carries it into the page file.
    run("put", {{"collection", "notes"}, {"payload", "next"}});
    EXPECT_EQ(wal_size(name + ".ml"), 0u);
    run("close_db", json::object());
    run("open_db", {{"name", name}, {"passphrase", "pw"}});
    std::vector<std::string> expected = c.notes;
    expected.push_back("next");
    EXPECT_EQ(texts(), expected);
  }
}

TEST_F(DispatcherTest, PayloadsThatAreNotUtf8AreShownLossily) {
  // Each maximal ill-formed subpart becomes one U+FFFD.
  const std::string R = kReplacement;
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\x80", R},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                         // never a lead byte
      {"\xC2", R},                                 // cut short at the end
      {"\xE1\x80" "A", R + "A"},                   // one subpart for a cut sequence
      {"\xE0\x80\x80", R + R + R},                 // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                 // surrogate
      {"\xF0\x90\x80", R},                         // cut 4-byte sequence
      {"\xF4\x90\x80\x80", R + R + R + R},         // beyond U+10FFFF
      {"\xF5\x80", R + R},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // cut sequence, then a valid one
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},    // valid stays as it is
  };
  json records = json::array();
  uint64_t id = 1;
  for (const auto& c : cases) {
    records.push_back({{"id", id++}, {"collection", "bin"}, {"version", 1}, {"created_at", 1000},
                       {"updated_at", 1000}, {"deleted", false},
                       {"payload", {{"__binary__", base64_encode(as_bytes(c.bytes))}}}});
  }
  json doc = {{"format", "marrowlark-export"}, {"version", 1}, {"exported_at", "2024-01-01T00:00:00Z"},
              {"records", records}};
  open("lossy");
  ASSERT_EQ(ok("import_json", {{"json", doc.dump()}}), std::size(cases));
  Json listed = ok("list", {{"collection", "bin"}});
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ok("get", {{"id", i + 1}})["payload"], cases[i].text) << "case " << i;
    EXPECT_EQ(listed[i]["payload"], cases[i].text) << "case " << i;
  }
}

TEST_F(DispatcherTest, AFaultInsideACommandBreaksTheLockForGood) {
  open("notes");
  // Ordinary failures leave the lock as it was.
  fail("get", {{"id", 42}});
  ok("page_count");

  state.set_fault_hook_for_testing([](std::string_view cmd) {
    if (cmd == "index_term_count") throw std::runtime_error("boom");
  });
  EXPECT_EQ(fail("index_term_count"), "internal fault in command `index_term_count`: boom");
  state.set_fault_hook_for_testing(nullptr);

  const std::string poisoned(POISONED_LOCK_MESSAGE);
  for (const auto& c : kDatabaseCommands) EXPECT_EQ(fail(c.cmd, c.args), poisoned) << c.cmd;
  EXPECT_EQ(fail("close_db"), poisoned);
  EXPECT_EQ(fail("open_db", {{"name", "other"}, {"passphrase", "pw"}}), poisoned);
  // open_db gave up before touching anything.
  EXPECT_FALSE(std::filesystem::exists(env.data_file("other.ml")));
  // Argument refusals still come first; commands without the lock still work.
  EXPECT_EQ(fail("get", json::object()).rfind("invalid args `id`", 0), 0u);
  EXPECT_EQ(ok("delete_password"), Json(nullptr));
}

// Running out of memory: a file read or write that throws std::bad_alloc (the
// first one once armed) stands for an allocation that fails inside an engine
// operation, the fault hook for one that fails before the command touches the
// database.
class OutOfMemoryEnv final : public EnvWrapper {
 public:
  enum class Fault { None, Reads, Writes };
  explicit OutOfMemoryEnv(Env& base) : EnvWrapper(base) {}
  Fault fault = Fault::None;

  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    auto file = EnvWrapper::open_file(path);
    if (!file.ok()) return file;
    return std::unique_ptr<File>(std::make_unique<OutOfMemoryFile>(std::move(file).value(), fault));
  }

 private:
  class OutOfMemoryFile final : public FileWrapper {
   public:
    OutOfMemoryFile(std::unique_ptr<File> target, Fault& fault) : FileWrapper(std::move(target)), fault_(fault) {}
    IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
      if (fault_ == Fault::Reads) {
        fault_ = Fault::None;
        throw std::bad_alloc();
      }
      return FileWrapper::read_at(offset, buf, n);
    }
    IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
      if (fault_ == Fault::Writes) {
        fault_ = Fault::None;
        throw std::bad_alloc();
      }
      return FileWrapper::write_at(offset, buf, n);
    }

   private:
    Fault& fault_;
  };
};

class DispatcherOutOfMemoryTest : public DispatcherTest {
 protected:
  // A state of its own per case: a broken lock stays broken.
  struct Case {
    const char* cmd;
    json args;
    OutOfMemoryEnv::Fault fault;  // None: the fault hook throws instead
  };

  // Opens `name` with three notes (one edited) in `app`; every page is in the
  // page file, so reads go to the file.
  void fill(AppState& app, const std::string& name) {
    must(app, "open_db", {{"name", name}, {"passphrase", "pw"}});
    for (const char* text : {"alpha note", "beta note", "gamma note"})
      must(app, "put", {{"collection", "notes"}, {"payload", text}});
    must(app, "update", {{"id", 1}, {"payload", "alpha edited"}});
  }
  Json must(AppState& app, std::string_view cmd, const json& args = json::object()) {
    Answer a = dispatch(app, oom, cmd, args);
    EXPECT_TRUE(a.ok()) << cmd << ": " << (a.ok() ? "" : a.error());
    return a.ok() ? a.value() : Json();
  }
  // Runs `c` with its fault armed and returns the message it fails with.
  std::string fault(AppState& app, const Case& c) {
    if (c.fault == OutOfMemoryEnv::Fault::None) {
      app.set_fault_hook_for_testing([](std::string_view) { throw std::bad_alloc(); });
    }
    oom.fault = c.fault;
    Answer a = dispatch(app, oom, c.cmd, c.args);
    oom.fault = OutOfMemoryEnv::Fault::None;
    app.set_fault_hook_for_testing(nullptr);
    EXPECT_FALSE(a.ok()) << c.cmd;
    return a.ok() ? "" : a.error();
  }

  OutOfMemoryEnv oom{env};
};

std::string small_export_document() {
  return json{{"format", "marrowlark-export"},
              {"version", 1},
              {"exported_at", "2024-01-01T00:00:00Z"},
              {"records", {{{"id", 1}, {"collection", "notes"}, {"version", 9}, {"created_at", 0},
                            {"updated_at", 0}, {"deleted", false}, {"payload", "imported"}}}}}
      .dump();
}

TEST_F(DispatcherOutOfMemoryTest, BeforeAnyChangeTheCommandFailsAndTheLockStaysSound) {
  using F = OutOfMemoryEnv::Fault;
  const Case cases[] = {
      // Before the command's first step: reading arguments is done, nothing else.
      {"import_json", {{"json", small_export_document()}}, F::None},
      {"put", {{"collection", "notes"}, {"payload", "never stored"}}, F::None},
      // Inside engine operations that only read, including while writing
      // would be about to happen (the page file is read, never written).
      {"get", {{"id", 1}}, F::Reads},
      {"list", {{"collection", "notes"}}, F::Reads},
      {"search", {{"query", "note"}}, F::Reads},
      {"history", {{"id", 1}}, F::Reads},
      {"export_json", json::object(), F::Reads},
      {"export_encrypted", {{"passphrase", "b"}}, F::Reads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    AppState app{ml::testing::cheap_kdf()};
    const std::string name = std::string("sound-") + c.cmd + (c.fault == F::None ? "-hook" : "");
    fill(app, name);
    const Json before = must(app, "list", {{"collection", "notes"}});

    EXPECT_EQ(fault(app, c), "internal fault in command `" + std::string(c.cmd) +
                                 "`: std::bad_alloc (nothing was changed)");
    // The lock is sound and the database as it was, in memory and on disk.
    EXPECT_EQ(must(app, "list", {{"collection", "notes"}}), before);
    EXPECT_EQ(must(app, "put", {{"collection", "notes"}, {"payload", "after"}}), 5);
    must(app, "close_db");
    must(app, "open_db", {{"name", name}, {"passphrase", "pw"}});
    EXPECT_EQ(must(app, "get", {{"id", 1}})["payload"], "alpha edited");
    EXPECT_EQ(must(app, "history", {{"id", 1}}).size(), 1u);
    EXPECT_EQ(must(app, "list", {{"collection", "notes"}}).size(), 4u);
  }
}

TEST_F(DispatcherOutOfMemoryTest, InsideAChangeTheLockBreaks) {
  using F = OutOfMemoryEnv::Fault;
  const Case cases[] = {
      {"put", {{"collection", "notes"}, {"payload", "x"}}, F::Writes},
      {"update", {{"id", 2}, {"payload", "x"}}, F::Writes},
      {"update", {{"id", 2}, {"payload", "x"}}, F::Reads},  // its own read of the note counts as part of the change
      {"delete", {{"id", 2}}, F::Writes},
      {"restore", {{"id", 1}, {"version", 1}}, F::Writes},
      {"import_json", {{"json", small_export_document()}}, F::Writes},
      {"import_json", {{"json", small_export_document()}}, F::Reads},
  };
  const std::string poisoned(POISONED_LOCK_MESSAGE);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + std::string(c.fault == F::Reads ? " (reads)" : " (writes)"));
    AppState app{ml::testing::cheap_kdf()};
    fill(app, "broken-" + std::to_string(n++));
    EXPECT_EQ(fault(app, c), "internal fault in command `" + std::string(c.cmd) + "`: std::bad_alloc");
    EXPECT_EQ(dispatch(app, oom, "get", {{"id", 1}}).error(), poisoned);
    EXPECT_EQ(dispatch(app, oom, "close_db", json::object()).error(), poisoned);
  }
}

}  // namespace
}  // namespace ml::desktop
