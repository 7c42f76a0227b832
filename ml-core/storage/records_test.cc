// The record store through a real database: ids and the counter, limits and
// their exact errors, tombstones, listings, imports, and reading pages back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "storage/database.h"
#include "storage/long_record.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

Bytes bytes_of(std::string_view s) { return to_bytes(s); }

class RecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen(std::string_view passphrase = "pw") {
    db_.reset();
    auto db = Database::open(default_env(), path_, as_bytes(passphrase), cheap_kdf());
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }

  uint64_t put(std::string_view collection, std::string_view payload) {
    auto id = db_->put(collection, as_bytes(payload));
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : 0;
  }

  Record record(uint64_t id, std::string collection, std::string_view payload, bool deleted = false) {
    return Record{id, std::move(collection), 1, 1000, 2000, deleted, bytes_of(payload)};
  }

  // The page file as the next opening would find it (after flush_cache).
  std::unique_ptr<File> page_file() {
    auto file = default_env().open_file_for_reading(path_);
    EXPECT_TRUE(file.ok());
    return file.ok() ? std::move(file).value() : nullptr;
  }

  TempDir dir_;
  std::string path_ = dir_.file("notes.ml");
  std::unique_ptr<Database> db_;
};

TEST_F(RecordStoreTest, IdsStartAtOneAndRecordsLiveInPageIdPlusOne) {
  EXPECT_EQ(put("notes", ""), 1u);
  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_EQ(*db_->page_count(), 3u);
  EXPECT_EQ(put("notes", "second"), 2u);

  auto r = db_->get(2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->collection, "notes");
  EXPECT_EQ(r->payload, bytes_of("second"));
  EXPECT_EQ(r->version, 1u);
  EXPECT_FALSE(r->deleted);
  EXPECT_EQ(r->created_at % 1000, 0);
  EXPECT_EQ(r->created_at, r->updated_at);

  EXPECT_EQ(db_->get(0).error().to_string(), "record not found: id 0");
  EXPECT_EQ(db_->get(3).error().to_string(), "record not found: id 3");
}

TEST_F(RecordStoreTest, LimitsFailWithExactErrorsAndStillUseTheId) {
  const struct {
    size_t collection_len;
    size_t payload_len;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {65, 0, "collection name too long: 65 bytes, max 64"},
      {64, 0, nullptr},
      {5, MAX_PAYLOAD_LEN + 1, "record payload too large: 67108865 bytes, max 67108864"},
      {60, 7972, nullptr},  // too long for one page: a long record, its part takes the next id
  };
  uint64_t expected_id = 1;
  for (const auto& c : cases) {
    auto id = db_->put(std::string(c.collection_len, 'c'), Bytes(c.payload_len, 'p'));
    if (c.error) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(id.ok()) << id.error().to_string();
      EXPECT_EQ(*id, expected_id);
    }
    ++expected_id;  // a failed put keeps its id used
  }
  // The ids of failed puts hold no record, before and after a reopen.
  EXPECT_EQ(put("notes", "x"), 6u);
  EXPECT_TRUE(db_->get(5).error().is(ErrorKind::RecordNotFound)) << "a part is no record";
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  EXPECT_TRUE(db_->get(1).error().is(ErrorKind::RecordNotFound));
  EXPECT_EQ(db_->list_all()->size(), 3u);
}

TEST(RecordKeysTest, PreparedKeysAreTheRecordKeysOfTheMaster) {
  SecretKey master;
  for (size_t i = 0; i < SecretKey::size(); ++i) master.data()[i] = uint8_t(i * 13 + 5);
  const RecordKeys keys(master);
  for (uint64_t id : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(1) << 40, UINT64_MAX}) {
    SecretKey expected = record_key(master, id);
    SecretKey got = keys.key(id);
    EXPECT_TRUE(std::equal(got.data(), got.data() + SecretKey::size(), expected.data())) << id;
  }
}

// A record that fits one page keeps the one-page layout, whatever else the
// database holds; the first that does not moves the database to the format of
// long records, in its own commit.
TEST_F(RecordStoreTest, TheSealedSizeOfOnePageDecidesTheLayout) {
  auto page_of = [&](uint64_t id) {
    auto page = read_page(*page_file(), id + 1);
    EXPECT_TRUE(page.ok());
    return *page;
  };
  uint64_t fits = put("notes", "");
  ASSERT_TRUE(db_->update(fits, Bytes(7986, 'a')).ok());  // sealed size exactly 8064
  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_EQ(page_of(fits).flags, 0);
  EXPECT_EQ(db_->meta().format_version, 1u);
  EXPECT_EQ(read_page(*page_file(), 0)->body[4], 1) << "the meta page still says version 1";

  uint64_t other = put("notes", "");
  ASSERT_TRUE(db_->update(other, Bytes(7987, 'a')).ok());  // 8065: one byte too many
  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_EQ(page_of(other).flags, PAGE_FLAG_LONG_HEAD);
  EXPECT_EQ(page_of(other).kind, PageKind::Data);
  EXPECT_EQ(read_page(*page_file(), 0)->body[4], 2);
  EXPECT_EQ(page_of(fits).flags, 0) << "the record that fits is left as it was";

  reopen();
  EXPECT_EQ(db_->meta().format_version, 2u);
  EXPECT_EQ(db_->get(fits)->payload, Bytes(7986, 'a'));
  EXPECT_EQ(db_->get(other)->payload, Bytes(7987, 'a'));
  EXPECT_EQ(*db_->history(other), (std::vector<HistoryEntry>{db_->history(other)->front()}));
  EXPECT_TRUE(db_->history(other)->front().payload.empty());
}

TEST_F(RecordStoreTest, UpdateAndDeleteKeepCreationTimeAndTombstonesHideRecords) {
  uint64_t id = put("notes", "old");
  int64_t created = db_->get(id)->created_at;
  ASSERT_TRUE(db_->update(id, as_bytes("new")).ok());
  auto updated = db_->get(id);
  EXPECT_EQ(updated->payload, bytes_of("new"));
  EXPECT_EQ(updated->created_at, created);
  EXPECT_EQ(updated->updated_at % 1000, 0);
  EXPECT_EQ(updated->version, 1u);

  ASSERT_TRUE(db_->delete_record(id).ok());
  const std::string not_found = "record not found: id " + std::to_string(id);
  EXPECT_EQ(db_->get(id).error().to_string(), not_found);
  EXPECT_EQ(db_->update(id, as_bytes("x")).error().to_string(), not_found);
  EXPECT_EQ(db_->delete_record(id).error().to_string(), not_found);
  EXPECT_TRUE(db_->list_collection("notes")->empty());
  // Only the history record of the update is left.
  auto all = db_->list_all();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].collection, "_versions");
}

// Every kind of change moves the counter; reads and checkpoints leave it.
TEST_F(RecordStoreTest, ChangeCounterMovesWithEveryCommitOnly) {
  uint64_t last = db_->changes();
  auto moved = [&] {
    const bool m = db_->changes() != last;
    last = db_->changes();
    return m;
  };
  const uint64_t id = put("notes", "one");
  EXPECT_TRUE(moved());
  ASSERT_TRUE(db_->update(id, as_bytes("two")).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(db_->restore(id, 1).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(db_->import_records({record(99, "notes", "imported")}).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(db_->delete_record(id).ok());
  EXPECT_TRUE(moved());
  ASSERT_TRUE(db_->get(99).ok());
  ASSERT_TRUE(db_->list_collection("notes").ok());
  (void)db_->history(id);
  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_FALSE(moved());
  EXPECT_FALSE(db_->update(id, as_bytes("gone")).ok());
  EXPECT_FALSE(moved());
}

TEST_F(RecordStoreTest, ListCollectionMatchesBytesExactly) {
  put("notes", "a");
  put("Notes", "b");
  put("", "c");
  put("notes", "d");
  ASSERT_TRUE(db_->update(1, as_bytes("a2")).ok());  // adds a "_versions" record (id 5)

  const struct {
    const char* collection;
    std::vector<uint64_t> ids;
  } cases[] = {{"notes", {1, 4}}, {"Notes", {2}}, {"", {3}}, {"_versions", {5}}, {"note", {}}};
  for (const auto& c : cases) EXPECT_EQ(*db_->list_collection(c.collection), c.ids) << c.collection;
}

TEST_F(RecordStoreTest, ImportMovesTheCounterOnlyUpward) {
  for (int i = 0; i < 2; ++i) put("notes", "x");  // counter 3
  ASSERT_EQ(*db_->import_records({record(10, "notes", "ten")}), 1u);
  EXPECT_EQ(db_->meta().next_record_id, 11u);
  EXPECT_EQ(put("notes", "next"), 11u);

  for (int i = 0; i < 3; ++i) put("notes", "x");  // counter 15
  ASSERT_EQ(*db_->import_records({record(1, "notes", "x"), record(2, "notes", "x")}), 2u);
  EXPECT_EQ(db_->meta().next_record_id, 15u) << "nothing replaced, nothing kept";
  ASSERT_EQ(*db_->import_records({record(1, "notes", "one"), record(2, "notes", "two", true)}), 2u);
  // The two replaced notes are kept as history records 15 and 16.
  EXPECT_EQ(db_->meta().next_record_id, 17u);
  EXPECT_EQ(db_->get(1)->payload, bytes_of("one"));
  EXPECT_TRUE(db_->get(2).error().is(ErrorKind::RecordNotFound));  // imported tombstone
  EXPECT_EQ(db_->history(2)->at(0).payload, bytes_of("x"));
}

TEST_F(RecordStoreTest, ImportKeepsEveryFieldAndNonUtf8PayloadsByteForByte) {
  Record r{3, "whatever collection name that is longer than the limit of put, 70 bytes", 42, -5000, 123456, false,
           Bytes{0xff, 0x00, 0xc3, 0x28, 0x00}};
  ASSERT_TRUE(db_->import_records({r}).ok());
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  EXPECT_EQ(*db_->get(3), r);
}

TEST_F(RecordStoreTest, ImportThatFailsStoresNothing) {
  put("notes", "keep");
  auto failed = db_->import_records(
      {record(1, "notes", "replaced"), record(7, "notes", std::string(MAX_PAYLOAD_LEN + 1, 'x'))});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "record payload too large: 67108865 bytes, max 67108864");
  EXPECT_EQ(db_->get(1)->payload, bytes_of("keep"));
  EXPECT_TRUE(db_->get(7).error().is(ErrorKind::RecordNotFound));
  EXPECT_EQ(db_->meta().next_record_id, 2u);
}

TEST_F(RecordStoreTest, ImportRefusesIdsThePageFileCannotHoldAndStaysUsable) {
  put("notes", "keep");
  for (uint64_t bad : {MAX_RECORD_ID + 1, uint64_t(1) << 30, (uint64_t(1) << 30) - 1, ~uint64_t(0)}) {
    auto failed = db_->import_records({record(2, "notes", "fine"), record(bad, "notes", "far")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "import format error: record id " + std::to_string(bad) +
                                              " is beyond the largest storable id 16777214");
  }
  EXPECT_EQ(db_->meta().next_record_id, 2u);
  EXPECT_EQ(put("notes", "after"), 2u);
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  EXPECT_EQ(db_->list_all()->size(), 2u);
}

// A record near the largest accepted id makes the page file a sparse file of
// some 128 GiB. Every scan (the rebuild at opening and after an import, the
// listings, the export's visit) follows the pages written, not the sixteen
// million empty slots between.
TEST_F(RecordStoreTest, RecordAtTheLargestAcceptedIdKeepsScansToThePagesWritten) {
  if (!ml::testing::system_reports_holes())
    GTEST_SKIP() << "the system's files cannot report holes: a 128 GiB page file would be all data";
  constexpr uint64_t kFar = MAX_RECORD_ID - 1;  // its history entry below takes the last id
  put("notes", "near");
  ASSERT_EQ(*db_->import_records({record(kFar, "notes", "far away"), record(5, "journal", "five")}), 2u);
  auto ids = [&] {
    std::vector<uint64_t> out;
    EXPECT_TRUE(db_->for_each_live_record([&](Record&& r) { out.push_back(r.id); }).ok());
    return out;
  };
  const std::vector<uint64_t> all = {1, 5, kFar};
  EXPECT_EQ(ids(), all) << "committed, not yet in the page file";
  EXPECT_EQ(db_->search("far")->at(0).id, kFar);

  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_EQ(*db_->page_count(), kFar + 2);
  EXPECT_EQ(ids(), all) << "from the page file, holes skipped";
  reopen();
  EXPECT_EQ(ids(), all);
  EXPECT_EQ(db_->get(kFar)->payload, bytes_of("far away"));
  EXPECT_EQ(*db_->list_collection("notes"), (std::vector<uint64_t>{1, kFar}));
  EXPECT_EQ(db_->search("far")->at(0).id, kFar);

  ASSERT_TRUE(db_->update(kFar, as_bytes("moved")).ok());  // its history entry takes the next id
  ASSERT_TRUE(db_->delete_record(5).ok());
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  auto listed = db_->list_all();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->at(0).payload, bytes_of("near"));
  EXPECT_EQ(listed->at(1).payload, bytes_of("moved"));
  EXPECT_EQ(listed->at(2).id, kFar + 1);
  EXPECT_EQ(db_->history(kFar)->at(0).payload, bytes_of("far away"));
}

// One limit for every way an id is taken. Once the counter has passed
// MAX_RECORD_ID, whatever needs a new id fails before writing anything, the
// counter stays where it is, and whatever needs none still works.
TEST_F(RecordStoreTest, EveryWayOfTakingAnIdStopsAtTheLargestId) {
  put("notes", "near");
  ASSERT_EQ(*db_->import_records({record(MAX_RECORD_ID - 1, "notes", "far")}), 1u);
  EXPECT_EQ(put("notes", "last"), MAX_RECORD_ID);
  const uint64_t exhausted = MAX_RECORD_ID + 1;
  ASSERT_EQ(db_->meta().next_record_id, exhausted);
  const std::string no_id = "no record id left: every id up to 16777214 has been used";

  auto status = [](auto result) -> Status {
    if (result.ok()) return {};
    return std::move(result).error();
  };
  const struct {
    const char* what;
    std::function<Status()> call;
  } needs_an_id[] = {
      {"put", [&] { return status(db_->put("notes", as_bytes("more"))); }},
      {"update", [&] { return db_->update(1, as_bytes("changed")); }},
      {"append_history", [&] { return db_->append_history(*db_->get(1)); }},
      // Replacing note 1 keeps its content as an entry, under a fresh id.
      {"import over a note", [&] { return status(db_->import_records({record(1, "notes", "theirs")})); }},
  };
  for (const auto& c : needs_an_id) {
    Status s = c.call();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().to_string(), no_id) << c.what;
    EXPECT_EQ(db_->meta().next_record_id, exhausted) << c.what;
  }
  EXPECT_EQ(db_->get(1)->payload, bytes_of("near"));
  EXPECT_TRUE(db_->history(1)->empty());

  // Needing no new id: an unchanged update, a delete, an import that replaces nothing.
  EXPECT_TRUE(db_->update(1, as_bytes("near")).ok());
  EXPECT_TRUE(db_->delete_record(MAX_RECORD_ID).ok());
  EXPECT_EQ(*db_->import_records({record(1, "notes", "near"), record(7, "notes", "seven")}), 2u);

  reopen();
  EXPECT_EQ(db_->meta().next_record_id, exhausted);
  EXPECT_EQ(db_->put("notes", as_bytes("more")).error().to_string(), no_id);
  EXPECT_EQ(db_->list_all()->size(), 3u);
}

TEST_F(RecordStoreTest, WrongPassphraseFailsOnlyWhenRecordsExist) {
  put("notes", "secret");
  ASSERT_TRUE(db_->flush_cache().ok());
  db_.reset();
  auto wrong = Database::open(default_env(), path_, as_bytes("not pw"), cheap_kdf());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "decryption failed: authentication tag mismatch");
  reopen();
  EXPECT_EQ(db_->get(1)->payload, bytes_of("secret"));
}

// About one seal in 256 ends in a zero byte, which looks like the page's zero
// fill. Re-seal a record until its stored tag ends in zero, then read it back
// from the page file.
TEST(RecordPageTest, ReadsRecordsWhoseTagEndsInZero) {
  // Hundreds of flushed updates: on a memory file system when there is one.
  std::unique_ptr<TempDir> dir = ::access("/dev/shm", W_OK) == 0 ? std::make_unique<TempDir>("/dev/shm")
                                                                    : std::make_unique<TempDir>();
  const std::string path_ = dir->file("zero.ml");
  auto opened = Database::open(default_env(), path_, as_bytes("pw"), cheap_kdf());
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<Database> db_ = std::move(opened).value();
  const std::string payload = "tag ends in zero";
  const uint64_t id = *db_->put("notes", as_bytes(payload));
  const size_t sealed_len = 73 + 5 + payload.size();
  auto page_file = default_env().open_file(path_);
  ASSERT_TRUE(page_file.ok());
  bool found = false;
  int attempts = 0;
  for (; attempts < 4000 && !found; ++attempts) {
    ASSERT_TRUE(db_->update(id, as_bytes(payload)).ok());  // same payload: no history, fresh nonce
    ASSERT_TRUE(db_->flush_cache().ok());
    auto page = read_page(**page_file, id + 1);
    ASSERT_TRUE(page.ok());
    found = page->body[sealed_len - 1] == 0;
  }
  ASSERT_TRUE(found);
  auto r = db_->get(id);  // the cache is empty: read from the page
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->payload, bytes_of(payload));
  db_.reset();
  auto reopened = Database::open(default_env(), path_, as_bytes("pw"), cheap_kdf());
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->get(id)->payload, bytes_of(payload));
}

TEST_F(RecordStoreTest, DamagedPagesAreErrorsNotMissingRecords) {
  put("notes", "one");
  put("notes", "two");
  ASSERT_TRUE(db_->flush_cache().ok());
  db_.reset();
  {
    auto file = default_env().open_file(path_);
    uint8_t junk = 0x5a;
    ASSERT_TRUE((*file)->write_at(2 * PAGE_SIZE + 200, &junk, 1).ok());  // inside record 1's body
  }
  auto db = Database::open(default_env(), path_, as_bytes("pw"), cheap_kdf());
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().is(ErrorKind::ChecksumMismatch)) << db.error().to_string();
}

TEST_F(RecordStoreTest, CacheServesCommittedRecordsUntilFlushed) {
  uint64_t id = put("notes", "cached");
  // Before the checkpoint the page file has no page for the record.
  EXPECT_EQ(*db_->page_count(), 1u);
  EXPECT_EQ(db_->get(id)->payload, bytes_of("cached"));
  ASSERT_TRUE(db_->flush_cache().ok());
  EXPECT_EQ(*db_->page_count(), 3u);
  EXPECT_EQ(db_->get(id)->payload, bytes_of("cached"));
}

TEST_F(RecordStoreTest, CommittedRecordsSurviveACloseWithoutCheckpoint) {
  put("notes", "in the log only");
  reopen();  // closing does not checkpoint; opening replays the log
  EXPECT_EQ(db_->get(1)->payload, bytes_of("in the log only"));
}

}  // namespace
}  // namespace ml
