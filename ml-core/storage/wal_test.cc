// Log record format, parsing of damaged logs, grouping into committed
// transactions, and the transaction/checkpoint/replay behaviour on real files.
#include "storage/wal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/crc32.h"
#include "storage/database.h"
#include "storage/database_internal.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using ml::testing::FaultEnv;

Bytes image_of(uint64_t page_id, std::string_view text) {
  Page p = *new_data_page(page_id - 1, as_bytes(text));
  return encode_page(p);
}

Bytes page_write(uint64_t tx, uint64_t page_id, std::string_view text) {
  Bytes out;
  uint8_t id[8];
  store_le64(id, page_id);
  append_wal_record(out, tx, WalOp::PageWrite, ByteView(id, 8), image_of(page_id, text));
  return out;
}

Bytes marker(uint64_t tx, WalOp op) {
  Bytes out;
  append_wal_record(out, tx, op);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

std::vector<uint64_t> ids_of(const std::vector<std::vector<WalRecord>>& txs) {
  std::vector<uint64_t> ids;
  for (const auto& tx : txs) ids.push_back(tx.front().tx_id);
  return ids;
}

TEST(WalRecordTest, ExactLayout) {
  Bytes begin = marker(0x0102030405060708ull, WalOp::Begin);
  ASSERT_EQ(begin.size(), 24u);
  EXPECT_EQ(as_chars(ByteView(begin).first(4)), "MLWL");
  EXPECT_EQ(load_le64(&begin[4]), 0x0102030405060708ull);
  EXPECT_EQ(begin[12], 1);
  EXPECT_EQ(begin[13] | begin[14] | begin[15], 0);
  EXPECT_EQ(load_le32(&begin[16]), 0u);
  EXPECT_EQ(load_le32(&begin[20]), crc32_of(ByteView(begin).first(20)));

  Bytes pw = page_write(9, 5, "x");
  ASSERT_EQ(pw.size(), 8224u);
  EXPECT_EQ(pw[12], 2);
  EXPECT_EQ(load_le32(&pw[16]), 8200u);
  EXPECT_EQ(load_le64(&pw[24]), 5u);
  EXPECT_EQ(Bytes(pw.begin() + 32, pw.end()), image_of(5, "x"));
  // One running checksum over header bytes 0..19, then the payload.
  uint32_t crc = crc32_update(crc32_of(ByteView(pw).first(20)), ByteView(pw).subspan(24));
  EXPECT_EQ(load_le32(&pw[20]), crc);
}

// Rewrites the checksum of the record at `at` so only the intended damage counts.
void reseal_record(Bytes& log, size_t at) {
  uint32_t len = load_le32(&log[at + 16]);
  uint32_t crc = crc32_update(crc32_of(ByteView(&log[at], 20)), ByteView(&log[at + 24], len));
  store_le32(&log[at + 20], crc);
}

// The records a LogScanner finds in a log file holding `log`, read through
// a window of `window` bytes.
size_t scanned(const Bytes& log, size_t window) {
  ml::testing::TempDir dir;
  const std::string path = dir.file("scanned-wal");
  EXPECT_TRUE(default_env().write_file(path, log).ok());
  auto file = default_env().open_file_for_reading(path);
  EXPECT_TRUE(file.ok());
  LogScanner scanner(**file, window);
  size_t n = 0;
  for (;;) {
    auto rec = scanner.next();
    EXPECT_TRUE(rec.ok());
    if (!rec.ok() || !*rec) return n;
    ++n;
  }
}

// The parser of a log in memory and the scanner of a log file, whole in its
// window or a page write at a time, stop at the same record.
TEST(ParseLogTest, StopsQuietlyAtTheFirstDamagedRecord) {
  const Bytes log = concat({marker(1, WalOp::Begin), page_write(1, 2, "a"), marker(1, WalOp::Commit),
                            marker(2, WalOp::Begin), page_write(2, 3, "b"), marker(2, WalOp::Commit)});
  const size_t second_pw = 24 + 8224 + 24 + 24;  // offset of the 5th record
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
    size_t kept;
  } cases[] = {
      {"intact", [](Bytes&) {}, 6},
      {"short tail of 23 bytes ignored", [](Bytes& b) { b.insert(b.end(), 23, 0x4D); }, 6},
      {"last record cut", [](Bytes& b) { b.pop_back(); }, 5},
      {"page write cut", [&](Bytes& b) { b.resize(second_pw + 5000); }, 4},
      {"bad magic", [&](Bytes& b) { b[second_pw] = 'X'; reseal_record(b, second_pw); }, 4},
      {"first magic bad", [](Bytes& b) { b[3] = 'X'; }, 0},
      {"op 0", [&](Bytes& b) { b[second_pw + 12] = 0; reseal_record(b, second_pw); }, 4},
      {"op 5", [&](Bytes& b) { b[second_pw + 12] = 5; reseal_record(b, second_pw); }, 4},
      {"length past end", [&](Bytes& b) { store_le32(&b[second_pw + 16], 9000); reseal_record(b, second_pw); }, 4},
      {"payload bit", [&](Bytes& b) { b[second_pw + 4000] ^= 1; }, 4},
      {"reserved header byte", [&](Bytes& b) { b[second_pw + 13] = 1; }, 4},
      {"stored checksum", [&](Bytes& b) { b[second_pw + 20] ^= 1; }, 4},
      // Longer than the smallest window: checked a window at a time.
      {"long record", [](Bytes& b) { append_wal_record(b, 3, WalOp::Begin, Bytes(3 * PAGE_SIZE, 7)); }, 7},
      {"long record, bit at its end",
       [](Bytes& b) {
         append_wal_record(b, 3, WalOp::Begin, Bytes(3 * PAGE_SIZE, 7));
         b.back() ^= 1;
       },
       6},
  };
  for (const auto& c : cases) {
    Bytes b = log;
    c.damage(b);
    EXPECT_EQ(parse_log(b).size(), c.kept) << c.name;
    for (size_t window : {size_t(1), LOG_READ_WINDOW}) EXPECT_EQ(scanned(b, window), c.kept) << c.name << ", " << window;
  }
}

TEST(ParseLogTest, PageWritePayloadShape) {
  // Fewer than 8 payload bytes cannot hold a page id: the log ends there.
  Bytes tiny;
  append_wal_record(tiny, 1, WalOp::PageWrite, as_bytes("1234567"));
  EXPECT_TRUE(parse_log(concat({marker(1, WalOp::Begin), tiny})).size() == 1);
  // Any longer payload parses; its image is whatever follows the id.
  Bytes odd;
  append_wal_record(odd, 1, WalOp::PageWrite, as_bytes("12345678abc"));
  auto recs = parse_log(odd);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].page_id, load_le64(as_bytes("12345678").data()));
  EXPECT_EQ(recs[0].image, to_bytes("abc"));

  auto full = parse_log(page_write(4, 7, "z"));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], (WalRecord{4, WalOp::PageWrite, 7, image_of(7, "z")}));
}

TEST(CommittedTransactionsTest, GroupingAndDecidingMark) {
  const struct {
    const char* name;
    Bytes log;
    std::vector<uint64_t> committed;
  } cases[] = {
      {"ascending ids", concat({marker(3, WalOp::Begin), marker(3, WalOp::Commit), marker(2, WalOp::Begin),
                                marker(2, WalOp::Commit)}),
       {2, 3}},
      {"commit then abort", concat({marker(1, WalOp::Begin), marker(1, WalOp::Commit), marker(1, WalOp::Abort)}), {}},
      {"abort then commit", concat({marker(1, WalOp::Abort), marker(1, WalOp::Commit)}), {1}},
      {"unfinished", concat({marker(1, WalOp::Begin), page_write(1, 2, "a")}), {}},
      {"aborted beside committed", concat({marker(1, WalOp::Begin), marker(2, WalOp::Begin), marker(1, WalOp::Abort),
                                           marker(2, WalOp::Commit)}),
       {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(committed_transactions(parse_log(c.log))), c.committed) << c.name;

  // Every record of a committed id stays in its group, in file order.
  auto txs = committed_transactions(parse_log(concat({marker(1, WalOp::Begin), page_write(1, 2, "a"),
                                                      marker(5, WalOp::Begin), page_write(1, 3, "b"),
                                                      marker(1, WalOp::Commit)})));
  ASSERT_EQ(txs.size(), 1u);
  ASSERT_EQ(txs[0].size(), 4u);
  EXPECT_EQ(txs[0][1].page_id, 2u);
  EXPECT_EQ(txs[0][2].page_id, 3u);
  EXPECT_EQ(txs[0][3].op, WalOp::Commit);
}

// A database on disk plus helpers to look at and forge its log.
class WalDbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto db = Database::open(env_, path_, as_bytes("pw"), ml::testing::cheap_kdf());
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }
  void reopen() {
    db_.reset();
    open();
  }

  std::string log_path() const { return path_ + "-wal"; }
  Bytes file_bytes(const std::string& p) { return *default_env().read_file(p); }
  uint64_t log_size() { return file_bytes(log_path()).size(); }
  void append_log(const Bytes& bytes) {
    auto f = default_env().open_file(log_path());
    ASSERT_TRUE(f.ok());
    uint64_t end = *(*f)->length();
    ASSERT_TRUE(write_all_at(**f, end, bytes.data(), bytes.size()).ok());
  }
  void set_log_size(uint64_t n) { ASSERT_TRUE((*default_env().open_file(log_path()))->set_length(n).ok()); }

  // Slot n of the page file, or "" when it does not hold a page.
  std::string slot(uint64_t n) {
    auto f = default_env().open_file(path_);
    auto p = read_page(**f, n);
    if (!p.ok()) return "";
    return std::string(as_chars(p->body).substr(0, as_chars(p->body).find('\0')));
  }

  void commit_page(uint64_t page_id, std::string_view text) {
    auto tx = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->write_page(*new_data_page(page_id - 1, as_bytes(text))).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  ml::testing::TempDir dir_;
  std::string path_ = dir_.file("w.ml");
  FaultEnv env_;
  std::unique_ptr<Database> db_;
};

TEST_F(WalDbTest, OnePageCommitAppends8272BytesWithOneFlush) {
  ASSERT_EQ(log_size(), 0u);
  int syncs = env_.sync_count();
  auto tx = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->write_page(*new_data_page(1, as_bytes("hello"))).ok());
  EXPECT_EQ(log_size(), 0u) << "nothing reaches the log before commit";
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(tx->active());
  EXPECT_EQ(env_.sync_count() - syncs, 1);

  Bytes log = file_bytes(log_path());
  ASSERT_EQ(log.size(), 8272u);
  auto recs = parse_log(log);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].op, WalOp::Begin);
  EXPECT_EQ(recs[1].op, WalOp::PageWrite);
  EXPECT_EQ(recs[2].op, WalOp::Commit);
  EXPECT_EQ(recs[1].tx_id, recs[0].tx_id);
  EXPECT_EQ(recs[1].page_id, 2u);
  EXPECT_EQ(slot(2), "") << "pages reach the page file only at checkpoint";

  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(slot(2), "hello");
}

TEST_F(WalDbTest, TransactionWithoutPagesLeaves48BytesAndOnlyCommitFlushes) {
  int syncs = env_.sync_count();
  {
    auto tx = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->read_page(0).ok());
    tx->rollback();
  }
  EXPECT_EQ(log_size(), 48u);
  EXPECT_EQ(env_.sync_count(), syncs) << "a batch without pages is not flushed";
  { auto tx = DatabaseTestAccess::begin(*db_); }  // discarded while active: rolled back
  EXPECT_EQ(log_size(), 96u);
  auto recs = parse_log(file_bytes(log_path()));
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].op, WalOp::Abort);
  {
    auto tx = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(log_size(), 144u);
  EXPECT_EQ(env_.sync_count(), syncs + 1) << "every commit flushes";
}

TEST_F(WalDbTest, PrivatePagesStampsAndUnknownTransactions) {
  reopen();
  auto tx = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->write_page(*new_data_page(4, as_bytes("one"))).ok());
  ASSERT_TRUE(tx->write_page(*new_data_page(4, as_bytes("two"))).ok());
  auto own = tx->read_page(5);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->body[0], 't');
  EXPECT_EQ(own->lsn, 2u) << "lsn starts at 1 after opening and grows per write";
  auto meta = tx->read_page(0);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->kind, PageKind::Meta);
  ASSERT_TRUE(tx->commit().ok());

  uint64_t id = tx->tx_id();
  std::string unknown = "WAL operation on unknown tx_id " + std::to_string(id);
  auto again = tx->commit();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), unknown);
  auto late = tx->write_page(*new_data_page(4, as_bytes("three")));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), unknown);

  // Both images of page 5 are in the log and applied in order: the second wins.
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(slot(5), "two");
}

TEST_F(WalDbTest, FailedCommitIsRolledBackAndKeepsTheCategory) {
  env_.fail_nth(FaultEnv::Op::Sync, 1, IoError::from_os(ml::testing::disk_full_failure().code));
  auto tx = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(tx->write_page(*new_data_page(1, as_bytes("lost"))).ok());
  auto st = tx->commit();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().io_error()->category(), IoCategory::StorageFull);
  EXPECT_FALSE(tx->active());
  auto recs = parse_log(file_bytes(log_path()));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().op, WalOp::Abort);
  EXPECT_TRUE(committed_transactions(recs).empty());
  commit_page(3, "kept");
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(slot(2), "");
  EXPECT_EQ(slot(3), "kept");
}

TEST_F(WalDbTest, BeginCheckpointsOnlyAboveTheThreshold) {
  commit_page(2, "applied by begin");
  uint64_t committed = log_size();
  set_log_size(AUTO_CHECKPOINT_BYTES);
  { auto tx = DatabaseTestAccess::begin(*db_); EXPECT_EQ(log_size(), AUTO_CHECKPOINT_BYTES); tx->rollback(); }
  EXPECT_EQ(slot(2), "");
  set_log_size(AUTO_CHECKPOINT_BYTES + 1);
  auto tx = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(slot(2), "applied by begin");
  EXPECT_GT(committed, 0u);
}

// Two transactions open at once cannot be written outside the engine, but the
// engine must survive them: a begin that finds the log past the threshold does
// not checkpoint under an open transaction, which it would forget (its commit
// failing with "WAL operation on unknown tx_id") together with its records.
TEST_F(WalDbTest, BeginNeverCheckpointsUnderAnOpenTransaction) {
  auto outer = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->write_page(*new_data_page(1, as_bytes("outer"))).ok());
  {
    auto big = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(big.ok());
    const uint64_t pages = AUTO_CHECKPOINT_BYTES / (WAL_HEADER_SIZE + WAL_PAGE_PAYLOAD_SIZE) + 1;
    for (uint64_t p = 10; p < 10 + pages; ++p) {
      ASSERT_TRUE(big->write_page(*new_data_page(p - 1, as_bytes("big"))).ok());
    }
    ASSERT_TRUE(big->commit().ok());
  }
  const uint64_t grown = log_size();
  ASSERT_GT(grown, AUTO_CHECKPOINT_BYTES);
  {
    auto third = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(log_size(), grown) << "no checkpoint while another transaction is open";
    ASSERT_TRUE(third->write_page(*new_data_page(2, as_bytes("third"))).ok());
    ASSERT_TRUE(third->commit().ok());
  }
  ASSERT_TRUE(outer->commit().ok()) << "the open transaction is still known";
  EXPECT_EQ(slot(2), "");

  auto next = DatabaseTestAccess::begin(*db_);  // nothing open now: the grown log is checkpointed
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(slot(2), "outer");
  EXPECT_EQ(slot(3), "third");
  EXPECT_EQ(slot(10), "big");
}

// Committed pages reach the page file only at the next checkpoint; a
// transaction must see them before that, over the older copy in the file.
TEST_F(WalDbTest, ReadPageSeesCommittedPagesBeforeTheCheckpoint) {
  commit_page(2, "old");
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  commit_page(2, "newer");
  commit_page(2, "newest");
  commit_page(4, "fresh");
  ASSERT_EQ(slot(2), "old");

  auto tx = DatabaseTestAccess::begin(*db_);
  ASSERT_TRUE(tx.ok());
  auto text = [&](uint64_t n) -> std::string {
    auto page = tx->read_page(n);
    if (!page.ok()) return "error: " + page.error().to_string();
    std::string_view body = as_chars(page->body);
    return std::string(body.substr(0, body.find('\0')));
  };
  EXPECT_EQ(text(2), "newest");
  EXPECT_EQ(text(4), "fresh") << "a page the file does not reach yet";
  ASSERT_TRUE(tx->write_page(*new_data_page(1, as_bytes("own"))).ok());
  EXPECT_EQ(text(2), "own") << "the transaction's own copy comes first";
  EXPECT_EQ(tx->read_page(0)->kind, PageKind::Meta);
  tx->rollback();

  auto after = DatabaseTestAccess::begin(*db_);
  EXPECT_EQ(as_chars(after->read_page(2)->body).substr(0, 6), "newest") << "a rolled-back write leaves nothing";
}

// A batch that goes to the log file while it is built: its pages are read
// back from there, before and after its commit, and a rollback or a damaged
// copy in the file leaves nothing behind.
TEST_F(WalDbTest, StreamedBatchesAreReadBackFromTheLog) {
  DatabaseTestAccess::stream_every_page(*db_);
  auto text = [](Transaction& tx, uint64_t n) -> std::string {
    auto page = tx.read_page(n);
    if (!page.ok()) return "error: " + page.error().to_string();
    std::string_view body = as_chars(page->body);
    return std::string(body.substr(0, body.find('\0')));
  };
  {
    auto tx = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->write_page(*new_data_page(1, as_bytes("first"))).ok());
    ASSERT_TRUE(tx->write_page(*new_data_page(1, as_bytes("second"))).ok());
    ASSERT_TRUE(tx->write_page(*new_data_page(3, as_bytes("four"))).ok());
    EXPECT_EQ(parse_log(file_bytes(log_path())).size(), 4u) << "written out as they come, before the commit";
    EXPECT_EQ(text(*tx, 2), "second");
    ASSERT_TRUE(tx->commit().ok());
  }
  {
    auto tx = DatabaseTestAccess::begin(*db_);
    ASSERT_TRUE(tx->write_page(*new_data_page(4, as_bytes("rolled back"))).ok());
    EXPECT_EQ(text(*tx, 2), "second") << "a committed page not yet in the page file";
    EXPECT_EQ(text(*tx, 4), "four");
    tx->rollback();
  }
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(slot(2), "second");
  EXPECT_EQ(slot(4), "four");
  EXPECT_EQ(slot(5), "") << "nothing of the rolled-back batch";

  // A committed image whose copy in the log was damaged is refused, and the
  // checkpoint keeps the log.
  commit_page(2, "newer");
  Bytes log = file_bytes(log_path());
  log[log.size() - WAL_HEADER_SIZE - 100] ^= 1;  // inside the page image, before the Commit record
  auto f = default_env().open_file(log_path());
  ASSERT_TRUE(write_all_at(**f, 0, log.data(), log.size()).ok());
  auto tx = DatabaseTestAccess::begin(*db_);
  EXPECT_EQ(text(*tx, 2).substr(0, 6), "error:");
  tx->rollback();
}

TEST_F(WalDbTest, CheckpointEmptiesALogOfOnlyUncommittedRecords) {
  append_log(concat({marker(7, WalOp::Begin), page_write(7, 2, "never")}));
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(slot(2), "");
}

TEST_F(WalDbTest, ReplayOrderAndPlacementByTheImage) {
  db_.reset();
  Bytes misplaced;
  uint8_t id[8];
  store_le64(id, 9);  // the record's copy of the id is not used for placement
  append_wal_record(misplaced, 3, WalOp::PageWrite, ByteView(id, 8), image_of(4, "from 3"));
  append_log(concat({marker(3, WalOp::Begin), misplaced, marker(3, WalOp::Commit), marker(2, WalOp::Begin),
                     page_write(2, 4, "from 2"), page_write(2, 5, "only 2"), marker(2, WalOp::Commit)}));
  open();
  ASSERT_EQ(env_.stderr_lines(), std::vector<std::string>{"ml-core: recovered 2 transaction(s) from WAL"});
  EXPECT_EQ(slot(4), "from 3");
  EXPECT_EQ(slot(5), "only 2");
  EXPECT_EQ(slot(9), "");
}

TEST_F(WalDbTest, ForeignLogIsIgnoredAndDiscarded) {
  db_.reset();
  append_log(concat({to_bytes("XXXX"), marker(1, WalOp::Begin), page_write(1, 2, "x"), marker(1, WalOp::Commit)}));
  open();
  EXPECT_TRUE(env_.stderr_lines().empty());
  EXPECT_EQ(slot(2), "");
  EXPECT_EQ(log_size(), 48u) << "only the opening's own read of page 0";
}

TEST_F(WalDbTest, DamagedCommittedImageStopsCheckpointAndKeepsTheLog) {
  Bytes pw = page_write(1, 2, "bad");
  pw[24 + 8 + 4] = 7;  // page version inside the image
  reseal_record(pw, 0);
  append_log(concat({marker(1, WalOp::Begin), pw, marker(1, WalOp::Commit)}));
  Bytes before = file_bytes(log_path());
  auto st = DatabaseTestAccess::checkpoint(*db_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "unsupported format version: 7");
  EXPECT_EQ(file_bytes(log_path()), before);

  db_.reset();
  auto reopened = Database::open(env_, path_, as_bytes("pw"), ml::testing::cheap_kdf());
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().to_string(), "unsupported format version: 7");
  EXPECT_EQ(file_bytes(log_path()), before);
}

// The page file must be durable before the log that holds its only other copy
// is emptied; a power loss right after checkpoint or replay proves it.
TEST_F(WalDbTest, CheckpointAndReplaySurviveAPowerLossRightAfter) {
  commit_page(2, "checkpointed");
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  db_.reset();
  env_.drop_unsynced();
  open();
  EXPECT_EQ(slot(2), "checkpointed");

  commit_page(3, "replayed");
  db_.reset();
  open();  // recover applies page 3 and empties the log
  // (The power loss above undid the unflushed emptying of the log, so the
  // opening before replayed page 2 once more: a line of its own.)
  ASSERT_EQ(env_.stderr_lines().back(), "ml-core: recovered 1 transaction(s) from WAL");
  db_.reset();
  env_.drop_unsynced();
  open();
  EXPECT_EQ(slot(3), "replayed");
}

// Leftovers of an unfinished transaction must not join a new batch that
// happens to get the same id after the next opening.
TEST_F(WalDbTest, LeftoversAreDiscardedEvenWhenNothingIsReplayed) {
  db_.reset();
  // The opening's own read will be tx 1, so the next writer is tx 2.
  append_log(concat({marker(2, WalOp::Begin), page_write(2, 2, "stale")}));
  open();
  EXPECT_TRUE(env_.stderr_lines().empty());
  EXPECT_EQ(log_size(), 48u);
  commit_page(3, "fresh");
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*db_).ok());
  EXPECT_EQ(slot(3), "fresh");
  EXPECT_EQ(slot(2), "");
}

}  // namespace
}  // namespace ml
