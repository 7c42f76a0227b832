// Versions through a real database: numbering, the entry size limit, restore,
// and entries that cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "storage/database.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

// Converts text to Bytes so expected payloads compare directly with record and entry payloads.
Bytes bytes_of(std::string_view s) { return to_bytes(s); }

// Gives each test a fresh database file, h.ml, in its own temporary directory, opened with
// password pw and the cheap key derivation.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Drops the current handle before opening the same file again, so the earlier Database is gone
  // first; tests use it to check what survives a reopen.
  void reopen() {
    db_.reset();
    auto db = Database::open(default_env(), dir_.file("h.ml"), as_bytes("pw"), cheap_kdf());
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }

  // Lists history as (version, payload text) pairs in the order history returns them, checking
  // that the call succeeds and every entry names the record asked for.
  std::vector<std::pair<uint32_t, std::string>> versions(uint64_t id) {
    std::vector<std::pair<uint32_t, std::string>> out;
    auto entries = db_->history(id);
    EXPECT_TRUE(entries.ok()) << entries.error().to_string();
    for (const HistoryEntry& e : *entries) {
      EXPECT_EQ(e.record_id, id);
      out.emplace_back(e.version, std::string(as_chars(e.payload)));
    }
    return out;
  }

  // Writes a record with the given id and text straight into the versions collection through
  // import, so tests can plant entry texts of any shape.
  void import_versions_record(uint64_t id, std::string_view payload) {
    Record r{id, VERSIONS_COLLECTION, 1, 0, 0, false, bytes_of(payload)};
    ASSERT_TRUE(db_->import_records({r}).ok());
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(HistoryTest, EachContentChangeAddsTheNextVersion) {
  uint64_t id = *db_->put("notes", as_bytes("first"));
  ASSERT_TRUE(db_->update(id, as_bytes("second")).ok());
  ASSERT_TRUE(db_->update(id, as_bytes("second")).ok());  // same content: no entry
  ASSERT_TRUE(db_->update(id, as_bytes("third")).ok());
  using V = std::vector<std::pair<uint32_t, std::string>>;
  // Only replaced contents become entries: first and second are kept, third is current, and the
  // repeated second added nothing.
  EXPECT_EQ(versions(id), (V{{1, "first"}, {2, "second"}}));

  auto entries = db_->history(id);
  EXPECT_EQ((*entries)[0].original_collection, "notes");
  // created_at is whole seconds counted in milliseconds, so it is a multiple of 1000; the
  // wide-entry test traces the same conversion.
  EXPECT_EQ((*entries)[0].created_at % 1000, 0);
  EXPECT_TRUE(versions(999).empty());
  EXPECT_TRUE(versions(id + 1).empty());  // the id of a history record has no entries itself
}

// Every content, however long, is kept whole as an entry, listed, restored
// and read back as the entry text a short one has.
TEST_F(HistoryTest, ContentsOfEveryLengthAreKeptWholeAndRestored) {
  // Each size runs one cycle: put it, replace it with a short text, check the single entry,
  // restore it and check what the versions collection lists.
  const std::vector<size_t> sizes = {5904, 5905, 8032, 20000, 300000};
  uint64_t last_id = 0;
  for (size_t size : sizes) {
    Bytes content(size);
    // Letters that drift with i/13, so the content is printable and not one repeated byte: i = 0
    // gives a, i = 1 gives h, i = 13 gives (91 + 1) % 26 = 14, an o.
    for (size_t i = 0; i < size; ++i) content[i] = uint8_t('a' + (i * 7 + i / 13) % 26);
    const uint64_t id = *db_->put("notes", content);
    last_id = id;
    ASSERT_TRUE(db_->update(id, as_bytes("short")).ok()) << size;
    auto entries = db_->history(id);
    ASSERT_TRUE(entries.ok()) << entries.error().to_string();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().payload, content) << size;
    // Restoring version 1 makes the long content current again and turns the replaced short text
    // into a second entry, which the size check counts.
    ASSERT_TRUE(db_->restore(id, 1).ok()) << size;
    EXPECT_EQ(db_->get(id)->payload, content) << size;
    EXPECT_EQ(versions(id).size(), 2u);
    // The history record reads as the entry text itself.
    auto listed = db_->list_records(VERSIONS_COLLECTION);
    ASSERT_TRUE(listed.ok());
    // The test takes the listing in rising id order: each pass adds the long entry and then the
    // short one, so the second to last record is this pass's long entry.
    EXPECT_EQ(as_chars(listed->at(listed->size() - 2).payload), encode_history_entry(entries->front())) << size;
  }
  reopen();
  auto last = db_->history(last_id);
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ(last->front().payload.size(), sizes.back());
}

// A clock at its last reading.
class LastSecondEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // INT64_MAX nanoseconds is 9223372036.85 seconds; as whole seconds in milliseconds that is
  // 9223372036000, the created_at checked below.
  int64_t now_unix_nanos() override { return INT64_MAX; }
};

// The widest entry of all: the latest time, an 8-digit id (the largest record
// id has 8), a 10-digit version and a 64-byte collection that escapes to twice
// its length, around contents too long for one page.
TEST(WideEntryTest, AnEntryWithEveryMemberAtItsWidestIsKept) {
  TempDir dir;
  LastSecondEnv env(default_env());
  auto opened = Database::open(env, dir.file("wide.ml"), as_bytes("pw"), cheap_kdf());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  Database& db = **opened;
  // Each of the quote characters escapes to \" in entry text, so the name takes twice its length
  // there.
  const std::string collection(MAX_COLLECTION_LEN, '"');
  const uint64_t note = MAX_RECORD_ID - 400;  // its entries and their parts take the ids after it
  // An entry at version UINT32_MAX - 1 for the note: once imported, the next update must number
  // its entry UINT32_MAX.
  const HistoryEntry highest{note, UINT32_MAX - 1, 0, "notes", {}};
  const std::string text = encode_history_entry(highest);
  ASSERT_TRUE(db.import_records({Record{note, collection, 1, 0, 0, false, Bytes(9000, 'a')},
                                 Record{1, VERSIONS_COLLECTION, 1, 0, 0, false, to_bytes(text)}})
                  .ok());

  // This update turns the 9000 a's into the entry at UINT32_MAX, stamped with the last clock
  // reading; the next one keeps the 7000 b's.
  ASSERT_TRUE(db.update(note, Bytes(7000, 'b')).ok());
  ASSERT_TRUE(db.update(note, as_bytes("short")).ok());
  auto entries = db.history(note);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->at(1).version, UINT32_MAX) << "ten digits";
  EXPECT_EQ(entries->at(1).created_at, 9223372036000) << "thirteen digits";
  EXPECT_EQ(entries->at(1).payload, Bytes(9000, 'a'));
  EXPECT_EQ(entries->at(2).payload, Bytes(7000, 'b'));
}

TEST_F(HistoryTest, RestoreMakesAnEarlierContentCurrentAndKeepsTheReplacedOne) {
  uint64_t id = *db_->put("notes", as_bytes("one"));
  ASSERT_TRUE(db_->update(id, as_bytes("two")).ok());
  ASSERT_TRUE(db_->update(id, as_bytes("three")).ok());
  // Restoring version 1 makes one current and keeps three, the content it replaced, as version 3.
  ASSERT_TRUE(db_->restore(id, 1).ok());
  EXPECT_EQ(db_->get(id)->payload, bytes_of("one"));
  using V = std::vector<std::pair<uint32_t, std::string>>;
  EXPECT_EQ(versions(id), (V{{1, "one"}, {2, "two"}, {3, "three"}}));

  // A version with no entry is reported as the note's id not being found.
  EXPECT_EQ(db_->restore(id, 7).error().to_string(), "record not found: id " + std::to_string(id));

  ASSERT_TRUE(db_->delete_record(id).ok());
  EXPECT_EQ(db_->restore(id, 1).error().to_string(), "record not found: id " + std::to_string(id));
  EXPECT_EQ(versions(id).size(), 3u);  // a deleted note's history still lists
}

TEST_F(HistoryTest, UnreadableEntriesAreInvisibleAndOddFieldsAreTolerated) {
  uint64_t id = *db_->put("notes", as_bytes("current"));
  ASSERT_TRUE(db_->update(id, as_bytes("newer")).ok());  // a good entry, version 1
  const std::string rid = std::to_string(id);
  // Texts no entry can be read from: not JSON, not an object, or missing or breaking a required
  // member.
  const char* damaged[] = {
      "not json",
      "[1,2]",
      "{\"record_id\":1,\"version\":2}",                         // no payload
      "{\"version\":2,\"payload\":\"aGk=\"}",                     // no record_id
      "{\"record_id\":1,\"version\":2,\"payload\":\"aGk\"}",      // bad Base64
  };
  uint64_t next = 100;
  for (const char* text : damaged) {
    std::string t = text;
    // Points the damaged texts at the note by replacing the 13 characters "record_id":1 with its
    // real id; the text without a record_id stays as it is.
    if (auto pos = t.find("\"record_id\":1"); pos != std::string::npos) t.replace(pos, 13, "\"record_id\":" + rid);
    import_versions_record(next++, t);
  }
  // A readable entry with odd fields: a version above 32 bits and a fractional created_at.
  import_versions_record(next++, "{\"record_id\":" + rid + ",\"version\":4294967297,\"payload\":\"aGk=\",\"created_at\":1.5}");

  auto entries = db_->history(id);
  ASSERT_TRUE(entries.ok());
  // Of the planted records only the last is read; the damaged ones drop out without failing the
  // call.
  ASSERT_EQ(entries->size(), 2u);
  // Version 4294967297 is read as 1; equal versions stay in record-id order.
  EXPECT_EQ((*entries)[0].version, 1u);
  EXPECT_EQ((*entries)[0].payload, bytes_of("current"));
  EXPECT_EQ((*entries)[1].version, 1u);
  EXPECT_EQ((*entries)[1].payload, bytes_of("hi"));
  EXPECT_EQ((*entries)[1].created_at, 0);
  EXPECT_EQ((*entries)[1].original_collection, "");
}

TEST_F(HistoryTest, EntryRecordCarriesTheExactText) {
  // Four records in x take ids 1 to 4, so the note gets id 5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db_->put("x", {}).ok());
  ASSERT_EQ(*db_->put("notes", as_bytes("hi")), 5u);
  ASSERT_TRUE(db_->update(5, as_bytes("bye")).ok());
  auto versions_records = db_->list_collection(VERSIONS_COLLECTION);
  ASSERT_EQ(versions_records->size(), 1u);
  Record r = *db_->get((*versions_records)[0]);
  std::string text(as_chars(r.payload));
  auto entries = db_->history(5);
  // The writer's form: members in name order, no spaces, the payload in Base64 and numbers as
  // plain digits.
  const std::string expected = "{\"created_at\":" + std::to_string((*entries)[0].created_at) +
                               ",\"original_collection\":\"notes\",\"payload\":\"aGk=\",\"record_id\":5,\"version\":1}";
  EXPECT_EQ(text, expected);
  // Without created_at the text has 14 + 31 + 17 + 14 + 12 = 88 bytes, so 101 holds when
  // created_at has 13 digits.
  EXPECT_EQ(text.size(), 101u);
  EXPECT_EQ(r.version, 1u);
  EXPECT_FALSE(r.deleted);
}

// History and listings read only the records they return: damage elsewhere on
// disk after the opening does not reach them, damage to what they read does.
TEST_F(HistoryTest, OnlyTheRecordsReadCanFailHistoryAndListings) {
  const uint64_t note = *db_->put("notes", as_bytes("one"));
  ASSERT_TRUE(db_->update(note, as_bytes("two")).ok());
  const uint64_t entry = note + 1;
  const uint64_t other = *db_->put("other", as_bytes("elsewhere"));
  ASSERT_TRUE(db_->flush_cache().ok());
  // Overwrites one byte at (id + 1) * 8192 + 4000 through a separate file handle, inside the page
  // the test takes to hold that record.
  auto damage = [&](uint64_t id) {
    auto file = default_env().open_file(dir_.file("h.ml"));
    ASSERT_TRUE(file.ok());
    const uint8_t junk = 0x5A;
    ASSERT_TRUE((*file)->write_at((id + 1) * 8192 + 4000, &junk, 1).ok());
  };

  damage(other);
  // The note's history and its collection listing never read other, so they still succeed.
  EXPECT_EQ(versions(note).size(), 1u);
  EXPECT_EQ(*db_->list_collection("notes"), std::vector<uint64_t>{note});
  EXPECT_TRUE(db_->update(note, as_bytes("three")).ok()) << "the next version needs no scan";
  ASSERT_TRUE(db_->flush_cache().ok());
  // Listing other has to read the damaged record, whose checksum no longer matches.
  auto listing = db_->list_collection("other");
  ASSERT_FALSE(listing.ok());
  EXPECT_TRUE(listing.error().is(ErrorKind::ChecksumMismatch)) << listing.error().to_string();

  damage(entry);
  auto history = db_->history(note);
  ASSERT_FALSE(history.ok());
  EXPECT_TRUE(history.error().is(ErrorKind::ChecksumMismatch)) << history.error().to_string();
}

// The reference the catalog must agree with: history as a scan of every
// record, decoding each "_versions" record in ascending id order.
std::map<uint64_t, std::vector<HistoryEntry>> scanned_histories(Database& db) {
  std::map<uint64_t, std::vector<HistoryEntry>> out;
  auto all = db.list_all();
  EXPECT_TRUE(all.ok());
  for (const Record& r : *all) {
    if (r.collection != VERSIONS_COLLECTION) continue;
    auto entry = decode_history_entry(r.payload);
    if (entry.ok()) out[entry->record_id].push_back(std::move(entry).value());
  }
  for (auto& [id, entries] : out) {
    // A stable sort by version leaves equal versions in the id order list_all gave them, the order
    // the catalog must match.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.version < b.version; });
  }
  return out;
}

std::map<std::string, std::vector<uint64_t>> scanned_listings(Database& db) {
  std::map<std::string, std::vector<uint64_t>> out;
  auto all = db.list_all();
  EXPECT_TRUE(all.ok());
  for (const Record& r : *all) out[r.collection].push_back(r.id);
  return out;
}

// Random writes of every kind, including direct writes, imports and deletes of
// "_versions" records with readable, odd and damaged entry texts: after each
// one, history and listings must equal the scans, before and after reopening.
TEST_F(HistoryTest, CatalogAgreesWithAFullScanUnderRandomWrites) {
  // A fixed seed makes every run take the same steps, so a failing step repeats.
  std::mt19937_64 rng(20261216);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  auto entry_text = [&]() -> std::string {
    const std::string rid = std::to_string(1 + pick(8));
    const std::string version = std::to_string(1 + pick(4));
    // Twelve cases: nine odd or broken forms, and three in twelve reach the writer's own form
    // below.
    switch (pick(12)) {
      case 0: return "{\"record_id\": " + rid + ", \"version\": " + version + ", \"payload\": \"aGk=\"}";
      case 1: return "{\"record_id\":" + rid + ",\"version\":4294967297,\"payload\":\"\"}";
      case 2: return "{\"record_id\":" + rid + ",\"version\":" + version + "}";         // no payload
      case 3: return "{\"record_id\":" + rid + ",\"version\":1,\"payload\":\"aGk\"}";  // bad Base64
      case 4: return "{\"record_id\":-" + rid + ",\"version\":1,\"payload\":\"\"}";
      case 5: return "{\"created_at\":1,\"original_collection\":\"n\\\"q\",\"payload\":\"aGk=\",\"record_id\":" + rid +
                     ",\"version\":" + version + "}";  // an escape: not the writer's plain form
      case 6: return "{\"created_at\":1,\"original_collection\":\"notes\",\"payload\":\"aGl=\",\"record_id\":" + rid +
                     ",\"version\":1}";  // non-zero unused bits
      case 7: return "{\"created_at\":01,\"original_collection\":\"notes\",\"payload\":\"\",\"record_id\":" + rid +
                     ",\"version\":1}";  // not JSON
      case 8: return "not json";
      default: {
        HistoryEntry e{1 + pick(8), uint32_t(1 + pick(4)), int64_t(pick(3)) - 1, "notes", to_bytes("v" + rid)};
        return encode_history_entry(e);
      }
    }
  };
  const char* collections[] = {"notes", VERSIONS_COLLECTION, "other"};
  auto payload = [&](const std::string& collection) {
    // Versions records always get entry text; others get it one time in three, so entry texts also
    // sit in ordinary collections.
    return collection == VERSIONS_COLLECTION || pick(3) == 0 ? entry_text() : "text " + std::to_string(pick(5));
  };

  for (int step = 0; step < 300; ++step) {
    const uint64_t next = db_->meta().next_record_id;
    // Ids range over 1 to next + 1, reaching existing records, absent ones and an unused id.
    const uint64_t id = 1 + pick(next + 1);
    switch (pick(7)) {
      case 0:
      case 1: {
        std::string c = collections[pick(3)];
        (void)db_->put(c, as_bytes(payload(c)));
        break;
      }
      case 2: {
        auto current = db_->get(id);
        (void)db_->update(id, as_bytes(payload(current.ok() ? current->collection : "notes")));
        break;
      }
      case 3: (void)db_->delete_record(id); break;
      case 4: (void)db_->restore(id, uint32_t(1 + pick(4))); break;
      case 5: {
        std::vector<Record> batch;
        for (uint64_t n = 1 + pick(3); n > 0; --n) {
          std::string c = collections[pick(3)];
          batch.push_back(Record{1 + pick(next + 2), c, 1, 0, 0, pick(5) == 0, to_bytes(payload(c))});
        }
        ASSERT_TRUE(db_->import_records(batch).ok());
        break;
      }
      default:
        if (pick(2) == 0) {
          ASSERT_TRUE(db_->flush_cache().ok());
        } else {
          // Reopens inline rather than through reopen, so a failed open ends the test at once.
          db_.reset();
          auto db = Database::open(default_env(), dir_.file("h.ml"), as_bytes("pw"), cheap_kdf());
          ASSERT_TRUE(db.ok()) << db.error().to_string();
          db_ = std::move(db).value();
        }
    }
    SCOPED_TRACE("step " + std::to_string(step));
    auto expected = scanned_histories(*db_);
    // Also asks for id 0 and ids past the last record, whose expected list is the empty one the
    // map creates.
    for (uint64_t r = 0; r <= db_->meta().next_record_id + 1; ++r) {
      auto got = db_->history(r);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_EQ(*got, expected[r]) << "record " << r;
    }
    for (const auto& [collection, ids] : scanned_listings(*db_)) {
      ASSERT_EQ(*db_->list_collection(collection), ids) << collection;
    }
    // The three named collections are checked too, so one the scan no longer has must list
    // nothing.
    for (const char* c : collections) {
      ASSERT_EQ(*db_->list_collection(c), scanned_listings(*db_)[c]) << c;
    }
  }
}

}  // namespace
}  // namespace ml
