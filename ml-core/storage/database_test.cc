// Database lifecycle: creation, reopening, locking, the opening's failure
// messages, replay at open, and what closing leaves behind.
#include "storage/database.h"
#include "storage/database_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "storage/page.h"
#include "storage/salvage.h"
#include "storage/schema.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using ml::testing::cheap_kdf;
using ml::testing::folder_as_file_failure;
using ml::testing::lock_held_failure;
using ml::testing::missing_folder_failure;

// A system error's rendering: its text and " (os error N)".
std::string os_text(ml::testing::OsFailure f) {
  // Builds the expected tail of an I/O error message from a failure's code, so that code 2 becomes
  // its system text followed by " (os error 2)".
  return os_error_text(f.code) + " (os error " + std::to_string(f.code) + ")";
}

// Each test gets a fresh temporary folder and a FaultEnv, so nothing carries over between tests.
// The case tables below change path_ and held_ on the fixture directly.
class DatabaseTest : public ::testing::Test {
 public:  // the case tables below reach into the fixture
  // Opens through env_, so a test can read what the database printed with stderr_lines(). The
  // default cheap_kdf costs (8 KiB, one iteration, one lane, as the creation test checks) keep key
  // derivation fast.
  EResult<std::unique_ptr<Database>> open(std::string_view pass = "pw", const OpenOptions& opts = cheap_kdf()) {
    return Database::open(env_, path_, as_bytes(pass), opts);
  }
  // A failure is recorded without stopping the test and yields null, so callers ASSERT_TRUE on the
  // pointer before using it.
  std::unique_ptr<Database> open_ok(std::string_view pass = "pw") {
    auto db = open(pass);
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    return db.ok() ? std::move(db).value() : nullptr;
  }
  // Reads the whole file through default_env rather than env_, so a size check does not go through
  // the database's own environment.
  uint64_t size_of(const std::string& p) { return default_env().read_file(p)->size(); }
  std::unique_ptr<File> raw(const std::string& p) { return std::move(default_env().open_file(p)).value(); }
  // Decodes page 0 as it lies on disk, independent of the open handle's copy.
  DbMeta stored_meta() { return *decode_meta(*read_page(*raw(path_), 0)); }
  // Callers pass the page id; new_data_page is handed one less, so data_page(2, ...) passes 1.
  Page data_page(uint64_t page_id, std::string_view text) { return *new_data_page(page_id - 1, as_bytes(text)); }

  ml::testing::TempDir dir_;
  // path_'s initializer uses dir_, which is why dir_ is declared first: members are initialized in
  // declaration order.
  std::string path_ = dir_.file("notes.ml");
  ml::testing::FaultEnv env_;
  // Declared last, so it is destroyed first and any lock a case left here goes before the folder
  // does.
  std::unique_ptr<FileLock> held_;
};

TEST_F(DatabaseTest, CreatingMakesFourFilesOneMetaPageAndAnEmptyLog) {
  auto db = open_ok();
  ASSERT_TRUE(db);
  for (const char* suffix : {"", ".lock", "-wal", "-wal.lock"}) {
    EXPECT_TRUE(default_env().file_exists(path_ + suffix)) << suffix;
  }
  // The meta page alone fills the page file, so the page count is 1 and the log has no bytes yet.
  EXPECT_EQ(size_of(path_), PAGE_SIZE);
  EXPECT_EQ(size_of(path_ + "-wal"), 0u);
  EXPECT_EQ(*db->page_count(), 1u);
  EXPECT_TRUE(env_.stderr_lines().empty());

  DbMeta meta = stored_meta();
  EXPECT_EQ(meta, db->meta());
  EXPECT_EQ(meta.next_record_id, 1u);
  EXPECT_EQ(meta.format_version, 1u);
  EXPECT_EQ(meta.schema_version, 1u);
  EXPECT_EQ(meta.kdf.memory_kib, 8u);
  EXPECT_EQ(meta.kdf.iterations, 1u);
  EXPECT_EQ(meta.kdf.parallelism, 1u);
  EXPECT_NE(meta.kdf.salt, KdfParams{}.salt) << "a fresh salt even when the test sets the costs";
}

TEST_F(DatabaseTest, DefaultCostsAndFreshSalts) {
  auto db = open("pw", OpenOptions{});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ((*db)->meta().kdf.memory_kib, 65536u);
  EXPECT_EQ((*db)->meta().kdf.iterations, 3u);
  EXPECT_EQ((*db)->meta().kdf.parallelism, 4u);

  ml::testing::TempDir other;
  // A second database in its own folder, opened with the cheap costs, still draws a salt different
  // from the first.
  auto db2 = Database::open(env_, other.file("b.ml"), as_bytes("pw"), cheap_kdf());
  ASSERT_TRUE(db2.ok());
  EXPECT_NE((*db)->meta().kdf.salt, (*db2)->meta().kdf.salt);
}

TEST_F(DatabaseTest, ReopenKeepsMetaAndLeavesOnlyItsOwnReadInTheLog) {
  DbMeta created = open_ok()->meta();
  // The handle from the line above is a temporary, destroyed at the end of its statement, so its
  // locks are released before this open.
  auto db = open_ok();  // the first one is closed: its locks are gone with it
  ASSERT_TRUE(db);
  EXPECT_EQ(db->meta(), created);
  // Reopening changes no data, yet the log is no longer empty: it holds 48 bytes afterwards.
  EXPECT_EQ(size_of(path_ + "-wal"), 48u);
  EXPECT_TRUE(env_.stderr_lines().empty());
}

TEST_F(DatabaseTest, SecondOpenerIsLockedOutAndTheFirstKeepsWorking) {
  auto first = open_ok();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second.ok());
  const ml::testing::OsFailure held = ml::testing::lock_held_failure();
  EXPECT_EQ(second.error().to_string(), "I/O error: failed to lock " + path_ + ".lock: " + os_error_text(held.code) +
                                            " (os error " + std::to_string(held.code) + ")");
  EXPECT_EQ(second.error().io_error()->category(), held.category);

  auto tx = DatabaseTestAccess::begin(*first);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->write_page(data_page(2, "still mine")).ok());
  ASSERT_TRUE(tx->commit().ok());
  ASSERT_TRUE(DatabaseTestAccess::checkpoint(*first).ok());
  // Writing page id 2 makes the count 3 (slots 0, 1 and 2), so the first handle still commits and
  // checkpoints while the second is refused.
  EXPECT_EQ(*first->page_count(), 3u);

  first.reset();
  // The lock files stay behind, but the lock itself is released when the handle is destroyed.
  EXPECT_TRUE(open().ok()) << "the lock ends with the handle; the lock files stay";
  EXPECT_TRUE(default_env().file_exists(path_ + ".lock"));
}

TEST_F(DatabaseTest, OpeningFailuresCarryContextAndCategory) {
  const struct {
    const char* name;
    std::function<std::string(DatabaseTest&)> setup;  // returns the expected text
    IoCategory category;
  } cases[] = {
      {"missing directory",
       [](DatabaseTest& t) {
         // The parent folder "nope" is never created.
         t.path_ = t.dir_.file("nope/notes.ml");
         return "I/O error: failed to open main file " + t.path_ + ": " + os_text(missing_folder_failure());
       },
       missing_folder_failure().category},
      {"log is a directory",
       [](DatabaseTest& t) {
         t.path_ = t.dir_.file("d1.ml");
         // A folder sits where the log file must go, so the main file opens and the log does not.
         EXPECT_TRUE(default_env().create_dir_all(t.path_ + "-wal").ok());
         return "I/O error: failed to open WAL " + t.path_ + "-wal: " + os_text(folder_as_file_failure());
       },
       folder_as_file_failure().category},
      {"log lock held",
       [](DatabaseTest& t) {
         t.path_ = t.dir_.file("d2.ml");
         // The log's lock is taken outside the database and kept in held_ while open() runs. The
         // loop resets held_ after each case.
         t.held_ = std::move(default_env().lock_file(t.path_ + "-wal.lock")).value();
         return "I/O error: failed to lock WAL " + t.path_ + "-wal.lock: " + os_text(lock_held_failure());
       },
       lock_held_failure().category},
      {"partial page",
       [](DatabaseTest& t) {
         t.path_ = t.dir_.file("d3.ml");
         // 8193 bytes is one page plus one byte, and 8193 % 8192 = 1, so the size check refuses
         // the file.
         EXPECT_TRUE(t.raw(t.path_)->set_length(8193).ok());
         return "I/O error: file " + t.path_ + " size 8193 is not a multiple of page size 8192";
       },
       IoCategory::InvalidData},
  };
  for (const auto& c : cases) {
    std::string want = c.setup(*this);
    auto db = open();
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().to_string(), want) << c.name;
    ASSERT_TRUE(db.error().io_error()) << c.name;
    EXPECT_EQ(db.error().io_error()->category(), c.category) << c.name;
    held_.reset();
  }
  // Every case moved path_ to a file of its own, so d3.ml still shows what the partial-page case
  // wrote.
  EXPECT_EQ(size_of(dir_.file("d3.ml")), 8193u) << "a refused file is left as it was";
}

TEST_F(DatabaseTest, BadPageZeroOrCostsFailAndReleaseEverything) {
  const struct {
    const char* name;
    std::function<void(DatabaseTest&)> damage;
    std::string text;
  } cases[] = {
      {"zero slot", [](DatabaseTest& t) { EXPECT_TRUE(t.raw(t.path_)->set_length(PAGE_SIZE).ok()); },
       "invalid magic bytes: got [0, 0, 0, 0]"},
      {"data page", [](DatabaseTest& t) {
         Page p = t.data_page(2, "x");
         // Giving the data page id 0 writes it into the meta page's slot, which is what the
         // expected "got Data" message describes.
         p.page_id = 0;
         EXPECT_TRUE(write_page(*t.raw(t.path_), p).ok());
       }, "meta page is invalid: expected Meta page, got Data"},
      {"schema 2", [](DatabaseTest& t) {
         DbMeta m;
         m.schema_version = 2;
         EXPECT_TRUE(write_page(*t.raw(t.path_), encode_meta(m)).ok());
       }, "schema version mismatch: db is v2, code expects v1"},
      {"zero costs", [](DatabaseTest& t) {
         DbMeta m;
         m.kdf.memory_kib = m.kdf.iterations = m.kdf.parallelism = 0;
         EXPECT_TRUE(write_page(*t.raw(t.path_), encode_meta(m)).ok());
       }, "key derivation failed"},
  };
  for (const auto& c : cases) {
    c.damage(*this);
    auto db = open();
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().to_string(), c.text) << c.name;
    // Nothing of the failed opening is held any more.
    EXPECT_TRUE(default_env().lock_file(path_ + ".lock").ok()) << c.name;
    EXPECT_TRUE(default_env().lock_file(path_ + "-wal.lock").ok()) << c.name;
    // Truncating to zero lets the next case start from an empty main file.
    ASSERT_TRUE(raw(path_)->set_length(0).ok());
  }
}

TEST_F(DatabaseTest, UnusableCostsForANewDatabaseWriteNoMetaPage) {
  OpenOptions bad = cheap_kdf();
  // 7 KiB is refused where the 8 KiB of cheap_kdf is accepted.
  bad.new_database_kdf->memory_kib = 7;
  auto db = open("pw", bad);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "key derivation failed");
  // Key derivation fails before page 0 is written, so the file stays empty and the next open
  // creates a database in it.
  EXPECT_EQ(size_of(path_), 0u);
  EXPECT_TRUE(open().ok()) << "the empty leftovers are a new database";
}

TEST_F(DatabaseTest, DatabaseWithoutRecordsOpensWithAnyPassphrase) {
  open_ok("right");
  EXPECT_TRUE(open("wrong").ok());
}

// What the files tell before any passphrase is typed, at each stage of a
// database's life; every stage is read while the database is still open, as
// after a kill, with whatever the log holds then.
TEST_F(DatabaseTest, StatusTellsFromTheFilesWhetherADatabaseExistsAndHoldsRecords) {
  // A status error maps to (false, false), a pair no stage expects, so an error also fails the
  // comparison.
  auto status = [&] {
    auto s = database_status(env_, path_);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? std::pair{s->exists, s->empty} : std::pair{false, false};
  };
  // Without a commit, tx is destroyed when the lambda returns, and that batch must not count as a
  // record.
  auto write = [&](Database& db, bool commit) {
    auto tx = DatabaseTestAccess::begin(db);
    ASSERT_TRUE(tx->write_page(data_page(2, "a note")).ok());
    if (commit) {
      ASSERT_TRUE(tx->commit().ok());
    }
  };
  using Seen = std::pair<bool, bool>;  // exists, empty
  EXPECT_EQ(status(), Seen(false, true)) << "no files";
  EXPECT_FALSE(default_env().file_exists(path_)) << "nothing is created";
  auto db = open_ok();
  EXPECT_EQ(status(), Seen(true, true)) << "created";
  write(*db, /*commit=*/false);
  EXPECT_EQ(status(), Seen(true, true)) << "a batch rolled back";
  write(*db, /*commit=*/true);
  EXPECT_EQ(status(), Seen(true, false)) << "a record committed, only in the log";
  // After the checkpoint the log is empty, and the record must still be seen from the page file
  // alone.
  ASSERT_TRUE(db->flush_cache().ok());
  EXPECT_EQ(size_of(path_ + "-wal"), 0u);
  EXPECT_EQ(status(), Seen(true, false)) << "the record in the page file";
}

TEST_F(DatabaseTest, ClosingLeavesCommittedWorkInTheLogForTheNextOpening) {
  {
    auto db = open_ok();
    auto tx = DatabaseTestAccess::begin(*db);
    ASSERT_TRUE(tx->write_page(data_page(2, "committed")).ok());
    ASSERT_TRUE(tx->commit().ok());
  }  // no checkpoint at closing
  EXPECT_EQ(size_of(path_), PAGE_SIZE);
  // A batch cut off by a crash: begun and written, never ended.
  Bytes unfinished;
  // Batch id 9 gets a Begin and a page write but no Commit, as a crash mid-batch would leave it.
  append_wal_record(unfinished, 9, WalOp::Begin);
  uint8_t id[8];
  // The page id goes to the record as 8 little-endian bytes, ahead of the page image.
  store_le64(id, 3);
  append_wal_record(unfinished, 9, WalOp::PageWrite, ByteView(id, 8), encode_page(data_page(3, "unfinished")));
  auto log = raw(path_ + "-wal");
  // Appended at the log's current end, after the committed batch.
  ASSERT_TRUE(write_all_at(*log, *log->length(), unfinished.data(), unfinished.size()).ok());

  auto db = open_ok();
  ASSERT_TRUE(db);
  // Only the committed batch is replayed. Page 3 of the unfinished batch is never applied, so the
  // count stays 3, and page 2 begins with 'c' from "committed".
  EXPECT_EQ(env_.stderr_lines(), std::vector<std::string>{"ml-core: recovered 1 transaction(s) from WAL"});
  EXPECT_EQ(size_of(path_ + "-wal"), 48u);
  EXPECT_EQ(*db->page_count(), 3u);
  auto tx = DatabaseTestAccess::begin(*db);
  EXPECT_EQ(tx->read_page(2)->body[0], 'c');
}

// Notes the largest single read of the log file, however it is read.
class LogReadsEnv final : public EnvWrapper {
 public:
  LogReadsEnv() : EnvWrapper(default_env()) {}
  // Every Watched file holds a reference to this counter, so reads through any handle of the log
  // raise it. Tests reset it between runs.
  size_t largest = 0;

  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    return watched(path, EnvWrapper::open_file(path));
  }
  IoResult<std::unique_ptr<File>> open_file_for_reading(const std::string& path) override {
    return watched(path, EnvWrapper::open_file_for_reading(path));
  }
  // A whole-file read of the log counts its full size as one read.
  IoResult<Bytes> read_file(const std::string& path) override {
    auto bytes = EnvWrapper::read_file(path);
    if (is_log(path) && bytes.ok()) largest = std::max(largest, bytes->size());
    return bytes;
  }

 private:
  class Watched final : public FileWrapper {
   public:
    // Keeps a reference to the env's counter, so a Watched file must not outlive its LogReadsEnv.
    Watched(std::unique_ptr<File> file, size_t& largest) : FileWrapper(std::move(file)), largest_(largest) {}
    IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
      largest_ = std::max(largest_, n);
      return FileWrapper::read_at(offset, buf, n);
    }

   private:
    size_t& largest_;
  };
  // "-wal.lock" does not end in "-wal", so only the log itself is watched.
  static bool is_log(const std::string& path) { return path.ends_with("-wal"); }
  IoResult<std::unique_ptr<File>> watched(const std::string& path, IoResult<std::unique_ptr<File>> file) {
    // Failed opens and other files are passed through unwrapped.
    if (!file.ok() || !is_log(path)) return file;
    return std::unique_ptr<File>(std::make_unique<Watched>(std::move(file).value(), largest));
  }
};

// A large import killed between its commit and its checkpoint leaves a log
// of many windows; salvage and the next opening read it a window at a time,
// and still find every record in it.
TEST_F(DatabaseTest, ReplayAndSalvageReadALongLogAWindowAtATime) {
  constexpr uint64_t kRecords = 400;
  std::vector<Record> records;
  for (uint64_t id = 1; id <= kRecords; ++id) {
    records.push_back(Record{id, "notes", 1, 1000, 1000, false, to_bytes("note " + std::to_string(id))});
  }
  {
    auto db = open_ok();
    ASSERT_TRUE(db->import_records(records).ok());
  }  // closed without its checkpoint
  // A log longer than three windows means a single read of it would exceed LOG_READ_WINDOW and be
  // caught.
  ASSERT_GT(size_of(path_ + "-wal"), 3 * LOG_READ_WINDOW);

  LogReadsEnv env;
  auto salvaged = salvage_database(env, path_, as_bytes("pw"));
  ASSERT_TRUE(salvaged.ok()) << salvaged.error().to_string();
  EXPECT_EQ(salvaged->records.size(), kRecords);
  EXPECT_LE(env.largest, LOG_READ_WINDOW) << "salvage";

  // Cleared so that the replay at opening is measured apart from salvage.
  env.largest = 0;
  auto db = Database::open(env, path_, as_bytes("pw"), cheap_kdf());
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_LE(env.largest, LOG_READ_WINDOW) << "replay";
  auto all = (*db)->list_all();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), kRecords);
  // The last listed record carries "note 400", the last one imported.
  EXPECT_EQ(all->back().payload, to_bytes("note " + std::to_string(kRecords)));
}

TEST_F(DatabaseTest, FlushCacheCheckpoints) {
  auto db = open_ok();
  auto tx = DatabaseTestAccess::begin(*db);
  ASSERT_TRUE(tx->write_page(data_page(2, "x")).ok());
  ASSERT_TRUE(tx->commit().ok());
  ASSERT_TRUE(db->flush_cache().ok());
  // flush_cache checkpoints: the log is emptied and page 2 lands in the page file, giving 3 pages.
  EXPECT_EQ(size_of(path_ + "-wal"), 0u);
  EXPECT_EQ(*db->page_count(), 3u);
}

}  // namespace
}  // namespace ml
