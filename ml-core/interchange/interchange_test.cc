// Whole-database export and import: JSON round trips between databases and
// encrypted backups read back.
#include "interchange/interchange.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#include "base/base64.h"
#include "interchange/export_document.h"
#include "storage/database_internal.h"
#include "testing/cheap_kdf.h"
#include "testing/doc_examples.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

class InterchangeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open(std::string_view name) {
    auto db = Database::open(default_env(), dir_.file(name), as_bytes("pw"), cheap_kdf());
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    return db.ok() ? std::move(db).value() : nullptr;
  }
  TempDir dir_;
};

TEST_F(InterchangeTest, EmptyDatabaseExportsAnEmptyArrayAndImportsNothing) {
  auto db = open("a.ml");
  auto text = export_json(*db);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"records\": []"), std::string::npos) << *text;
  EXPECT_NE(text->back(), '\n');

  ASSERT_TRUE(db->put("notes", as_bytes("stays")).ok());
  EXPECT_EQ(*import_json(*db, *text), 0u);
  EXPECT_EQ(db->get(1)->payload, to_bytes("stays"));
}

// The export_json answer carries the document as a string literal written
// piece by piece; it must be the document, escaped whole.
TEST_F(InterchangeTest, StringLiteralFormIsTheDocumentEscapedWhole) {
  auto db = open("lit.ml");
  std::string all_bytes;
  for (int c = 1; c < 0x80; ++c) all_bytes += char(c);
  for (std::string_view text : {std::string_view("plain"), std::string_view("q\"uo\\te\n\ttab\r\b\f\x01\x1f\x7f"),
                                std::string_view("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), std::string_view(all_bytes)})
    ASSERT_TRUE(db->put("notes", as_bytes(text)).ok());
  ASSERT_TRUE(db->update(1, as_bytes("edited \"once\"")).ok());  // a history entry, JSON inside JSON
  ASSERT_TRUE(db->import_records({Record{9, "bin\"x", 1, 5000, 6000, false, Bytes{0xde, 0xad, 0x00, '"'}}}).ok());
  for (int attempt = 0;; ++attempt) {  // the document names the second it was written in
    auto before = export_json(*db);
    auto literal = export_json_string_literal(*db);
    auto after = export_json(*db);
    ASSERT_TRUE(before.ok() && literal.ok() && after.ok());
    if (*before != *after && attempt < 3) continue;
    EXPECT_EQ(*literal, nlohmann::json(*before).dump());
    break;
  }
}

// The size counted without writing is the document's, whatever it holds and
// whether it is written from kept records (after an opening) or from pages.
TEST_F(InterchangeTest, ExportSizeIsTheDocumentsSize) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += char(c);
  const std::vector<std::pair<const char*, std::function<void(Database&)>>> databases = {
      {"empty", [](Database&) {}},
      {"escapes",
       [&](Database& db) {
         for (std::string_view t : {std::string_view("q\"uo\\te\n\t\r\b\f\x7f"), std::string_view(controls),
                                    std::string_view("caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8"), std::string_view("")})
           ASSERT_TRUE(db.put("notes", as_bytes(t)).ok());
       }},
      {"not UTF-8, every Base64 tail",
       [](Database& db) {
         ASSERT_TRUE(db.import_records({Record{7, "notes", 1, -5, 0, false, Bytes{0xff}},
                                        Record{8, "notes", 1, 1, 2, false, Bytes{0xc3, 0x28}},
                                        Record{9, "b\"in", 3, 5000, 6000, false, Bytes{0xde, 0xad, 0x00, '"'}}})
                         .ok());
       }},
      {"tombstones, history, collections",
       [](Database& db) {
         for (std::string_view c : {"notes", "tasks", "x\ty", "notes"}) ASSERT_TRUE(db.put(c, as_bytes("text")).ok());
         ASSERT_TRUE(db.update(1, as_bytes("edited \"once\"")).ok());
         ASSERT_TRUE(db.update(1, as_bytes("edited twice")).ok());
         ASSERT_TRUE(db.delete_record(2).ok());
         ASSERT_TRUE(db.restore(1, 1).ok());
       }},
  };
  for (size_t i = 0; i < databases.size(); ++i) {
    SCOPED_TRACE(databases[i].first);
    const std::string name = "size" + std::to_string(i) + ".ml";
    auto db = open(name);
    databases[i].second(*db);
    for (int pass = 0; pass < 2; ++pass) {
      auto size = export_json_size(*db);
      auto text = export_json(*db);
      ASSERT_TRUE(size.ok() && text.ok());
      EXPECT_EQ(*size, text->size());
      db.reset();
      db = open(name);  // the second pass from the records an opening keeps
    }
  }
}

// After an opening every live record is kept decoded and the export is written
// from them without reading a page; a change that drops one sends the export
// back to the pages, and it keeps what it reads there. Either way both forms
// are exactly what the pages give.
TEST_F(InterchangeTest, ExportFromKeptRecordsIsTheExportFromThePages) {
  testing::DocExampleEnv env;  // one clock second for every document
  OpenOptions options = cheap_kdf();
  options.keep_decoded_from = 1;
  const std::string path = dir_.file("kept.ml");
  {
    auto db = Database::open(env, path, as_bytes("pw"), options);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    for (std::string_view text : {"first", "q\"uo\\te\n", "third", "fourth"})
      ASSERT_TRUE((*db)->put(text == "third" ? "journal" : "notes", as_bytes(text)).ok());
    ASSERT_TRUE((*db)->update(1, as_bytes("first, edited")).ok());  // a history record
    ASSERT_TRUE((*db)->delete_record(3).ok());                       // a tombstone
    ASSERT_TRUE((*db)->import_records({Record{12, "bin", 1, 5000, 6000, false, Bytes{0xde, 0x00, '"'}}}).ok());
    ASSERT_TRUE((*db)->flush_cache().ok());
  }
  auto opened = Database::open(env, path, as_bytes("pw"), options);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Database& db = **opened;

  auto expect_as_from_pages = [&](bool from_kept) {
    EXPECT_EQ(db.kept_live_records().has_value(), from_kept);
    const std::string document = *export_json(db);
    const std::string literal = *export_json_string_literal(db);
    EXPECT_EQ(document, *DatabaseTestAccess::without_kept_records(db, [&] { return export_json(db); }));
    EXPECT_EQ(literal, *DatabaseTestAccess::without_kept_records(db, [&] { return export_json_string_literal(db); }));
    EXPECT_EQ(literal, nlohmann::json(document).dump());
  };
  {
    SCOPED_TRACE("as opened");
    expect_as_from_pages(true);
  }
  {
    SCOPED_TRACE("a record deleted: the others are still all kept");
    ASSERT_TRUE(db.delete_record(4).ok());
    expect_as_from_pages(true);
  }
  {
    SCOPED_TRACE("a record changed: no longer kept");
    ASSERT_TRUE(db.update(2, as_bytes("second")).ok());
    expect_as_from_pages(false);
  }
  {
    SCOPED_TRACE("the export kept what it read");
    expect_as_from_pages(true);
  }
}

TEST_F(InterchangeTest, JsonRoundTripGivesTheSameRecordsElsewhere) {
  auto src = open("src.ml");
  ASSERT_TRUE(src->put("notes", as_bytes("héllo wörld")).ok());
  ASSERT_TRUE(src->put("notes", as_bytes("to be deleted")).ok());
  ASSERT_TRUE(src->update(1, as_bytes("edited")).ok());
  ASSERT_TRUE(src->delete_record(2).ok());
  ASSERT_TRUE(src->import_records({Record{9, "bin", 1, 5000, 6000, false, Bytes{0xde, 0xad, 0x00}}}).ok());
  auto text = export_json(*src);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("to be deleted"), std::string::npos);  // tombstones are never exported

  auto dst = open("dst.ml");
  auto imported = import_json(*dst, *text);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 3u);  // note 1, its history record 3, record 9
  EXPECT_EQ(*dst->list_all(), *src->list_all());
  EXPECT_EQ(dst->meta().next_record_id, 10u);
  EXPECT_EQ(dst->history(1)->size(), 1u);
  EXPECT_EQ(dst->search("edited")->size(), 1u);

  // Back into the database it came from: identical content, same next id.
  ASSERT_TRUE(import_json(*src, *text).ok());
  EXPECT_EQ(*src->list_all(), *dst->list_all());
  EXPECT_EQ(src->meta().next_record_id, 10u);
}

// An import never silently destroys notes: every live record it replaces with
// something else is kept as the next history entry of its id.
TEST_F(InterchangeTest, OlderBackupOverEditsKeepsTheEditsInHistory) {
  auto db = open("a.ml");
  ASSERT_TRUE(db->put("notes", as_bytes("draft")).ok());   // 1
  ASSERT_TRUE(db->put("notes", as_bytes("plan")).ok());    // 2
  ASSERT_TRUE(db->update(1, as_bytes("second draft")).ok());  // entry 3 keeps "draft"
  auto backup = export_json(*db);
  ASSERT_TRUE(backup.ok());
  ASSERT_TRUE(db->update(1, as_bytes("this week's text")).ok());  // entry 4 keeps "second draft"
  ASSERT_TRUE(db->put("notes", as_bytes("new this week")).ok());  // 5, not in the backup

  auto imported = import_json(*db, *backup);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 3u) << "the answer is the number of records in the document";
  EXPECT_EQ(db->get(1)->payload, to_bytes("second draft"));
  EXPECT_EQ(db->get(2)->payload, to_bytes("plan")) << "unchanged";
  EXPECT_EQ(db->get(5)->payload, to_bytes("new this week"));
  // Note 1 replaced: entry 6 (past every id, history records included) keeps this week's text.
  EXPECT_EQ(db->meta().next_record_id, 7u);
  auto history = db->history(1);
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(history->back().version, 3u);
  EXPECT_EQ(history->back().payload, to_bytes("this week's text"));
  ASSERT_TRUE(db->restore(1, 3).ok());
  EXPECT_EQ(db->get(1)->payload, to_bytes("this week's text"));
  EXPECT_TRUE(db->history(2)->empty());

  // The same survives a reopening: the entry was stored with the import.
  db.reset();
  db = open("a.ml");
  EXPECT_EQ(db->history(1)->size(), 4u);
}

TEST_F(InterchangeTest, StrangersFileGivesEveryEarlierNoteBackThroughHistory) {
  auto stranger = open("stranger.ml");
  ASSERT_TRUE(stranger->put("notes", as_bytes("their one")).ok());
  ASSERT_TRUE(stranger->put("notes", as_bytes("their two")).ok());
  ASSERT_TRUE(stranger->update(2, as_bytes("their two, edited")).ok());  // their entry 3
  auto file = export_json(*stranger);
  ASSERT_TRUE(file.ok());

  auto mine = open("mine.ml");
  const char* own[] = {"my one", "my two", "my three", "my four"};
  for (const char* text : own) ASSERT_TRUE(mine->put("notes", as_bytes(text)).ok());
  ASSERT_TRUE(mine->delete_record(4).ok());  // a tombstone holds nothing to keep

  auto imported = import_json(*mine, *file);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 3u);
  EXPECT_EQ(mine->get(1)->payload, to_bytes("their one"));
  EXPECT_EQ(mine->get(2)->payload, to_bytes("their two, edited"));
  EXPECT_EQ(*mine->list_collection(VERSIONS_COLLECTION), (std::vector<uint64_t>{3, 5, 6, 7}));
  // Every earlier note of mine is one history entry away.
  for (uint64_t id : {1, 2, 3}) {
    auto history = mine->history(id);
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->empty()) << id;
    const HistoryEntry& kept = history->back();
    EXPECT_EQ(kept.payload, to_bytes(own[id - 1])) << id;
    EXPECT_EQ(kept.original_collection, "notes");
    if (id == 2) {
      EXPECT_EQ(kept.version, 2u) << "after the stranger's own entry of record 2";
      EXPECT_EQ(history->front().payload, to_bytes("their two"));
    }
    if (id == 3) {
      EXPECT_EQ(kept.original_collection, "notes") << "a note replaced by a history record";
      continue;  // record 3 is now a history record, not a note
    }
    ASSERT_TRUE(mine->restore(id, kept.version).ok());
    EXPECT_EQ(mine->get(id)->payload, to_bytes(own[id - 1]));
  }
  EXPECT_TRUE(mine->history(4)->empty());
}

// What a note lists in history, entry by entry.
using Listed = std::vector<std::tuple<uint32_t, int64_t, std::string>>;

Listed listed(Database& db, uint64_t id) {
  Listed out;
  auto entries = db.history(id);
  EXPECT_TRUE(entries.ok()) << entries.error().to_string();
  if (entries.ok()) {
    for (const HistoryEntry& e : *entries) out.emplace_back(e.version, e.created_at, std::string(as_chars(e.payload)));
  }
  return out;
}

// History records and notes share one id space: a file whose notes take the
// ids of history records here, of notes here, or of both, must leave every
// note here listing every version it listed, plus its content from before the
// import when the import replaced it.
TEST_F(InterchangeTest, NoImportMakesAVersionUnreachable) {
  auto theirs = [](uint64_t id, std::string text) {
    return Record{id, "notes", 1, 7000, 8000, false, to_bytes(text)};
  };
  // Their own entry for their note 1, written where mine has entry 2; the
  // next entry of note 1 comes after it.
  const std::string their_entry = encode_history_entry(HistoryEntry{1, 7, 7000, "notes", to_bytes("their first")});
  const struct {
    const char* name;
    std::vector<Record> file;
  } cases[] = {
      {"over notes", {theirs(1, "their one"), theirs(4, "their four")}},
      {"over history records", {theirs(2, "their two"), theirs(3, "their three"), theirs(5, "their five")}},
      {"over both",
       {theirs(1, "their one"), Record{2, VERSIONS_COLLECTION, 1, 7000, 7000, false, to_bytes(their_entry)},
        theirs(3, "their three"), theirs(5, "their five")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open("mine" + std::to_string(n++) + ".ml");
    ASSERT_TRUE(db->put("notes", as_bytes("a")).ok());     // 1
    ASSERT_TRUE(db->update(1, as_bytes("b")).ok());        // entry 2: "a"
    ASSERT_TRUE(db->update(1, as_bytes("c")).ok());        // entry 3: "b"
    ASSERT_TRUE(db->put("notes", as_bytes("x")).ok());     // 4
    ASSERT_TRUE(db->update(4, as_bytes("y")).ok());        // entry 5: "x"
    std::map<uint64_t, Listed> before;
    std::map<uint64_t, std::string> content;
    for (uint64_t note : {1, 4}) {
      before[note] = listed(*db, note);
      content[note] = std::string(as_chars(db->get(note)->payload));
    }

    auto document = write_export_document(c.file, 0);
    ASSERT_TRUE(document.ok());
    auto imported = import_json(*db, *document);
    ASSERT_TRUE(imported.ok()) << imported.error().to_string();
    for (int reopened = 0; reopened < 2; ++reopened) {
      for (const auto& [note, was] : before) {
        SCOPED_TRACE("note " + std::to_string(note) + (reopened ? ", reopened" : ""));
        const Listed now = listed(*db, note);
        for (const auto& entry : was) EXPECT_NE(std::find(now.begin(), now.end(), entry), now.end()) << std::get<2>(entry);
        const bool replaced = std::any_of(c.file.begin(), c.file.end(), [&](const Record& r) { return r.id == note; });
        if (!replaced) continue;
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(std::get<2>(now.back()), content[note]) << "the content from before the import, as the newest entry";
        EXPECT_EQ(std::get<0>(now.back()), std::get<0>(now[now.size() - 2]) + 1);
      }
      for (const Record& r : c.file) EXPECT_EQ(*db->get(r.id), r) << "the file's records are in as they were";
      db.reset();
      db = open("mine" + std::to_string(n - 1) + ".ml");
    }
    // The first version, whose history record the file may have taken, still restores.
    ASSERT_EQ(std::get<2>(listed(*db, 1).front()), "a");
    ASSERT_TRUE(db->restore(1, 1).ok());
    EXPECT_EQ(db->get(1)->payload, to_bytes("a"));
  }
}

// Notes from before the editable limit (or written by an import) can hold more
// than a history entry can. An import that replaces one keeps it whole, as a
// note of its own at a fresh id, rather than failing.
TEST_F(InterchangeTest, ImportOverALongNoteKeepsItWholeAsAnEntry) {
  auto db = open("long.ml");
  const std::string long_text(70000, 'L');
  ASSERT_TRUE(db->put("notes", as_bytes("short")).ok());      // 1
  ASSERT_TRUE(db->put("notes", as_bytes(long_text)).ok());    // 2, its parts after it
  ASSERT_TRUE(db->update(1, as_bytes("short, edited")).ok());

  auto document = write_export_document(
      {Record{1, "notes", 1, 7000, 8000, false, to_bytes("theirs 1")},
       Record{2, "notes", 1, 7000, 8000, false, to_bytes("theirs 2")}},
      0);
  ASSERT_TRUE(document.ok());
  auto imported = import_json(*db, *document);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(db->get(2)->payload, to_bytes("theirs 2"));
  EXPECT_EQ(listed(*db, 1).size(), 2u) << "note 1 keeps its content as an entry";
  ASSERT_EQ(db->history(2)->size(), 1u);
  EXPECT_EQ(db->history(2)->front().payload, to_bytes(long_text));
  EXPECT_EQ(*db->list_collection("notes"), (std::vector<uint64_t>{1, 2}));
  db.reset();
  db = open("long.ml");
  EXPECT_EQ(db->history(2)->front().payload, to_bytes(long_text));
}

// The counter stops at the largest id, which imports accept: a database that
// has used every id still exports a document that imports elsewhere.
TEST_F(InterchangeTest, ADatabaseAtTheLastIdExportsADocumentThatImports) {
  auto src = open("full.ml");
  ASSERT_TRUE(src->put("notes", as_bytes("first")).ok());
  ASSERT_TRUE(src->import_records({Record{MAX_RECORD_ID - 2, "notes", 1, 1000, 1000, false, to_bytes("far")}}).ok());
  ASSERT_TRUE(src->update(MAX_RECORD_ID - 2, as_bytes("far, edited")).ok());  // entry MAX_RECORD_ID - 1
  ASSERT_EQ(*src->put("notes", as_bytes("last")), MAX_RECORD_ID);
  EXPECT_EQ(src->put("notes", as_bytes("one more")).error().to_string(),
            "no record id left: every id up to 16777214 has been used");

  auto text = export_json(*src);
  ASSERT_TRUE(text.ok());
  auto dst = open("copy.ml");
  auto imported = import_json(*dst, *text);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 4u);
  EXPECT_EQ(*dst->list_all(), *src->list_all());
  EXPECT_EQ(listed(*dst, MAX_RECORD_ID - 2), listed(*src, MAX_RECORD_ID - 2));
  EXPECT_EQ(dst->meta().next_record_id, MAX_RECORD_ID + 1);
  EXPECT_TRUE(import_json(*src, *text).ok()) << "into itself: nothing replaced, no id needed";
}

TEST_F(InterchangeTest, IdenticalImportAddsNothing) {
  auto db = open("a.ml");
  ASSERT_TRUE(db->put("notes", as_bytes("one")).ok());
  ASSERT_TRUE(db->update(1, as_bytes("two")).ok());
  auto text = export_json(*db);
  ASSERT_TRUE(text.ok());
  auto before = db->list_all();
  const uint64_t next = db->meta().next_record_id;
  ASSERT_TRUE(import_json(*db, *text).ok());
  EXPECT_EQ(db->meta().next_record_id, next);
  EXPECT_EQ(*db->list_all(), *before);
  EXPECT_EQ(db->history(1)->size(), 1u);
}

TEST_F(InterchangeTest, EncryptedBackupRestoresIntoAnotherDatabase) {
  auto src = open("src.ml");
  ASSERT_TRUE(src->put("notes", as_bytes("secret note")).ok());
  auto backup = export_encrypted(*src, as_bytes("backup pass"));
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->rfind("ML-ENCRYPTED:", 0), 0u);

  auto dst = open("dst.ml");
  auto wrong = import_encrypted(*dst, as_bytes("backup pass "), *backup);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "import format error: password errata o file corrotto");
  EXPECT_TRUE(dst->list_all()->empty());

  auto imported = import_encrypted(*dst, as_bytes("backup pass"), "  \n" + *backup + "\r\n");
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();
  EXPECT_EQ(*imported, 1u);
  EXPECT_EQ(dst->get(1)->payload, to_bytes("secret note"));
}

// A text of about `size` bytes, varied enough to be kept in many parts, with
// what the document must escape (quotes, backslashes, control characters) and
// multi-byte characters throughout.
std::string long_text(size_t size, uint32_t seed) {
  static constexpr std::string_view kWords[] = {"note", "caf\xc3\xa9", "\"quoted\"", "back\\slash", "tab\t",
                                                "line\n", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\x01",
                                                "journal", "meeting", "draft"};
  std::string text;
  text.reserve(size + 32);
  while (text.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    text += kWords[(seed >> 16) % std::size(kWords)];
    text += ' ';
  }
  return text;
}

// A long note, and one with several versions, cross each way out and in
// whole: the same records, every version byte for byte (history and restore
// included), and in the document a payload is still one string, a version's
// entry the same text a short one's is.
TEST_F(InterchangeTest, LongNotesAndTheirVersionsCrossEveryFormWhole) {
  auto src = open("src.ml");
  const std::string big = long_text(1 << 20, 1);
  std::vector<std::string> versions = {long_text(300 << 10, 2)};
  for (int k = 1; k < 4; ++k) versions.push_back(versions.back().substr(0, 1000 * k) + "edit " +
                                                 std::to_string(k) + versions.back().substr(1000 * k));
  const uint64_t big_id = *src->put("notes", as_bytes(big));
  const uint64_t id = *src->put("notes", as_bytes(versions[0]));  // ids past the parts of the first
  for (size_t k = 1; k < versions.size(); ++k) ASSERT_TRUE(src->update(id, as_bytes(versions[k])).ok());
  ASSERT_TRUE(src->put("notes", as_bytes("short")).ok());

  auto document = export_json(*src);
  ASSERT_TRUE(document.ok()) << document.error().to_string();
  const auto parsed = nlohmann::json::parse(*document);
  std::vector<std::string> kept;  // the versions the document's entries hold
  for (const auto& r : parsed["records"]) {
    if (r["id"] == big_id) {
      EXPECT_TRUE(r["payload"] == big);
    }
    if (r["collection"] != VERSIONS_COLLECTION) continue;
    auto entry = decode_history_entry(as_bytes(r["payload"].get<std::string>()));
    ASSERT_TRUE(entry.ok()) << entry.error().to_string();
    kept.emplace_back(as_chars(entry->payload));
  }
  EXPECT_EQ(kept, std::vector<std::string>(versions.begin(), versions.end() - 1));
  auto backup = export_encrypted(*src, as_bytes("backup pass"));
  ASSERT_TRUE(backup.ok()) << backup.error().to_string();

  const auto expected = src->list_all();
  ASSERT_TRUE(expected.ok());
  const struct {
    const char* name;
    std::function<EResult<uint64_t>(Database&)> import;
  } forms[] = {
      {"json", [&](Database& db) { return import_json(db, *document); }},
      {"encrypted", [&](Database& db) { return import_encrypted(db, as_bytes("backup pass"), *backup); }},
      {"encrypted, owner form",
       [&](Database& db) {
         const std::string v2 = "ML-ENCRYPTED:2:0badc0de:" + base64_encode(as_bytes(R"({"count":3})")) + ":" +
                                backup->substr(std::string_view("ML-ENCRYPTED:").size());
         return import_encrypted(db, as_bytes("backup pass"), v2);
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string name = std::to_string(&form - forms) + ".ml";
    {
      auto dst = open(name);
      auto imported = form.import(*dst);
      ASSERT_TRUE(imported.ok()) << imported.error().to_string();
      EXPECT_TRUE(*dst->list_all() == *expected);
    }
    auto dst = open(name);  // from the pages, not from what the import kept
    EXPECT_TRUE(dst->get(big_id)->payload == to_bytes(big));
    auto history = dst->history(id);
    ASSERT_TRUE(history.ok()) << history.error().to_string();
    ASSERT_EQ(history->size(), versions.size() - 1);
    for (size_t k = 0; k + 1 < versions.size(); ++k) EXPECT_TRUE(history->at(k).payload == to_bytes(versions[k])) << k;
    ASSERT_TRUE(dst->restore(id, history->front().version).ok());
    EXPECT_TRUE(dst->get(id)->payload == to_bytes(versions.front()));
    EXPECT_TRUE(dst->history(id)->back().payload == to_bytes(versions.back()));
  }
}

}  // namespace
}  // namespace ml
