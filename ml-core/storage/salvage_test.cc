// Salvage of damaged databases: what is read, what is reported, and that no
// file changes by a single byte.
#include "storage/salvage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "storage/database.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/os_failures.h"
#include "testing/read_only_mount.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using Files = std::map<std::string, Bytes>;

class SalvageTest : public ::testing::Test {
 public:  // the case table below reaches into the fixture
  // Notes 1 "one", 2 "two" then "two v2" (its history record is id 5),
  // 3 deleted, 4 "four"; all checkpointed into the page file.
  void SetUp() override {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    for (const char* text : {"one", "two", "three", "four"}) ASSERT_TRUE((*db)->put("notes", as_bytes(text)).ok());
    ASSERT_TRUE((*db)->update(2, as_bytes("two v2")).ok());
    ASSERT_TRUE((*db)->delete_record(3).ok());
    ASSERT_TRUE((*db)->flush_cache().ok());
  }

  EResult<std::unique_ptr<Database>> open() {
    return Database::open(default_env(), path_, as_bytes("pw"), ml::testing::cheap_kdf());
  }

  // Two notes committed to the log only (ids 6 and 7), as a closed window leaves them.
  void commit_to_log_only() {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE((*db)->put("notes", as_bytes("five")).ok());
    ASSERT_TRUE((*db)->put("notes", as_bytes("six")).ok());
  }

  Files snapshot() {
    Files files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      files[e.path().string()] = *default_env().read_file(e.path().string());
    return files;
  }

  void patch(uint64_t offset, ByteView bytes) {
    auto file = default_env().open_file(path_);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(write_all_at(**file, offset, bytes.data(), bytes.size()).ok());
  }
  void cut(const std::string& path, uint64_t length) {
    auto file = default_env().open_file(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->set_length(length).ok());
  }

  // Salvages and checks that every file stayed byte for byte as it was.
  SalvageReport salvage(std::string_view passphrase = "pw") {
    const Files before = snapshot();
    auto report = salvage_database(default_env(), path_, as_bytes(passphrase));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(report.ok()) << report.error().to_string();
    return report.ok() ? std::move(report).value() : SalvageReport{};
  }

  static std::map<uint64_t, std::string> notes(const SalvageReport& report) {
    std::map<uint64_t, std::string> out;
    for (const Record& r : report.records) {
      if (r.collection == "notes") out[r.id] = std::string(as_chars(r.payload));
    }
    return out;
  }
  static std::set<uint64_t> ids(const SalvageReport& report) {
    std::set<uint64_t> out;
    for (const Record& r : report.records) out.insert(r.id);
    return out;
  }
  static std::map<uint64_t, ErrorKind> unreadable(const SalvageReport& report) {
    std::map<uint64_t, ErrorKind> out;
    for (const auto& u : report.unreadable) out[u.id] = u.error.kind();
    return out;
  }

  ml::testing::TempDir dir_;
  std::string path_ = dir_.file("notes.ml");
};

TEST_F(SalvageTest, ReadsEveryRecordThatSurvivesTheDamage) {
  const struct {
    const char* name;
    std::function<void(SalvageTest&)> damage;
    std::set<uint64_t> read;
    std::map<uint64_t, ErrorKind> unreadable;
    std::vector<IdRange> empty;
  } cases[] = {
      {"intact", [](SalvageTest&) {}, {1, 2, 4, 5}, {}, {}},
      // One byte of note 1's zero fill: the open refuses the whole database.
      {"damaged page", [](SalvageTest& t) { t.patch(2 * PAGE_SIZE + 8000, as_bytes("x")); }, {2, 4, 5},
       {{1, ErrorKind::ChecksumMismatch}}, {}},
      {"zeroed page", [](SalvageTest& t) { t.patch(5 * PAGE_SIZE, Bytes(PAGE_SIZE, 0)); }, {1, 2, 5}, {}, {{4, 4}}},
      // The file ends inside note 4's page; the history record's page is gone.
      {"truncated file", [](SalvageTest& t) { t.cut(t.path_, 5 * PAGE_SIZE + 100); }, {1, 2},
       {{4, ErrorKind::InvalidPageSize}, {5, ErrorKind::InvalidPageSize}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ml::testing::TempDir scratch;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::copy(e.path(), std::filesystem::path(scratch.path()) / e.path().filename());
    c.damage(*this);
    SalvageReport report = salvage();
    EXPECT_EQ(ids(report), c.read);
    EXPECT_EQ(unreadable(report), c.unreadable);
    EXPECT_EQ(report.empty, c.empty);
    for (const auto& [id, text] : notes(report)) {
      EXPECT_EQ(text, (std::map<uint64_t, std::string>{{1, "one"}, {2, "two v2"}, {4, "four"}}).at(id));
    }
    // Back to the undamaged files for the next case.
    // Removed, then copied: mingw's libstdc++ refuses to overwrite in copy_file.
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) {
      const std::filesystem::path target = std::filesystem::path(dir_.path()) / e.path().filename();
      std::filesystem::remove(target);
      std::filesystem::copy_file(e.path(), target);
    }
  }
}

TEST_F(SalvageTest, CommittedBatchesInTheLogAreReadAndADamagedTailIsSkipped) {
  const Bytes page_file = *default_env().read_file(path_);
  commit_to_log_only();
  const std::string log = path_ + "-wal";
  const uint64_t log_length = default_env().read_file(log)->size();
  ASSERT_GT(log_length, 0u);
  ASSERT_EQ(*default_env().read_file(path_), page_file) << "ids 6 and 7 must be in the log only";

  SalvageReport whole = salvage();
  EXPECT_EQ(notes(whole), (std::map<uint64_t, std::string>{{1, "one"}, {2, "two v2"}, {4, "four"}, {6, "five"},
                                                            {7, "six"}}));
  EXPECT_EQ(whole.log_bytes_skipped, 0u);

  // The last batch's commit record torn off: that batch was never acknowledged.
  cut(log, log_length - 10);
  SalvageReport torn = salvage();
  EXPECT_EQ(notes(torn), (std::map<uint64_t, std::string>{{1, "one"}, {2, "two v2"}, {4, "four"}, {6, "five"}}));
  EXPECT_EQ(torn.log_bytes_skipped, 14u);  // the 24-byte commit record, cut to 14
  EXPECT_GE(torn.log_transactions, 1u);
  EXPECT_EQ(unreadable(torn), (std::map<uint64_t, ErrorKind>{}));
}

// An import of a very large id leaves a page file of some 128 GiB, nearly all
// holes: salvage reads the pages written and reports the ids between as runs,
// without reading the holes or holding the file.
TEST_F(SalvageTest, SparsePageFileIsReadByItsDataAndItsHolesReportedAsRuns) {
  if (!ml::testing::system_reports_holes())
    GTEST_SKIP() << "the system's files cannot report holes: a 128 GiB page file would be all data";
  constexpr uint64_t kFar = MAX_RECORD_ID - 1;  // the put below takes the last id
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    Record far{kFar, "notes", 1, 1000, 2000, false, to_bytes("far away")};
    ASSERT_TRUE((*db)->import_records({far}).ok());
    ASSERT_TRUE((*db)->flush_cache().ok());
    ASSERT_TRUE((*db)->put("notes", as_bytes("after")).ok());  // id kFar + 1, in the log only
  }
  auto report = salvage_database(default_env(), path_, as_bytes("pw"));
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(notes(*report), (std::map<uint64_t, std::string>{
                                {1, "one"}, {2, "two v2"}, {4, "four"}, {kFar, "far away"}, {kFar + 1, "after"}}));
  EXPECT_EQ(report->empty, (std::vector<IdRange>{{6, kFar - 1}}));
  EXPECT_EQ(report->empty_count(), kFar - 6);
  EXPECT_TRUE(report->unreadable.empty());
}

TEST_F(SalvageTest, RefusesWhatCannotBeSalvagedAtAll) {
  // A wrong passphrase opens no record: an error, not an empty export.
  auto wrong = salvage_database(default_env(), path_, as_bytes("not pw"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "decryption failed: authentication tag mismatch");

  // No database by that name: nothing is created.
  const std::string absent = dir_.file("absent.ml");
  auto missing = salvage_database(default_env(), absent, as_bytes("pw"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string().rfind("I/O error: failed to open main file " + absent + ": ", 0), 0u);
  EXPECT_FALSE(default_env().file_exists(absent));

  // An open database holds the locks.
  {
    auto db = open();
    ASSERT_TRUE(db.ok());
    auto locked = salvage_database(default_env(), path_, as_bytes("pw"));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().to_string().rfind("I/O error: failed to lock " + path_ + ".lock: ", 0), 0u);
  }

  // The meta page holds the salt: without it no key, so nothing. Its checksum
  // fails and its fields do not decode (the meta magic is hit).
  patch(HEADER_SIZE, as_bytes("x"));
  auto no_meta = salvage_database(default_env(), path_, as_bytes("pw"));
  ASSERT_FALSE(no_meta.ok());
  EXPECT_TRUE(no_meta.error().is(ErrorKind::ChecksumMismatch)) << no_meta.error().to_string();
}

// The meta page fails its checksum while its fields still decode: salvage reads
// them, says so, and leaves it to the records to tell a right passphrase (and
// an intact salt) from a wrong one. The meta body's fields, from the start of
// the file: counter [140,148), salt [148,180), memory cost [180,184).
TEST_F(SalvageTest, FirstPageReadPastItsChecksumWhenItsFieldsDecode) {
  const auto le64 = [](uint64_t v) {
    Bytes b(8);
    store_le64(b.data(), v);
    return b;
  };
  const struct {
    const char* name;
    uint64_t offset;
    Bytes bytes;
    std::optional<ErrorKind> refused;  // else every record is read
  } cases[] = {
      {"zero fill", 4000, to_bytes("x"), std::nullopt},
      {"reserved header bytes", 100, to_bytes("x"), std::nullopt},
      // A damaged counter bounds nothing: the page file's extent does.
      {"counter too low", 140, le64(2), std::nullopt},
      {"counter far too high", 140, le64(uint64_t(1) << 60), std::nullopt},
      {"salt", 150, {}, ErrorKind::DecryptionFailed},  // its byte flipped: the salt is random
      // A cost no database of this program has is taken for damage.
      {"memory cost", 183, to_bytes("\x40"), ErrorKind::ChecksumMismatch},
  };
  const Bytes intact = *default_env().read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    patch(c.offset, c.bytes.empty() ? Bytes{uint8_t(intact[c.offset] ^ 0xFF)} : c.bytes);
    ASSERT_FALSE(open().ok());
    const Files before = snapshot();
    SalvageNotes notes;
    auto report = salvage_database(default_env(), path_, as_bytes("pw"), &notes);
    EXPECT_EQ(snapshot(), before);
    if (c.refused) {
      ASSERT_FALSE(report.ok());
      EXPECT_TRUE(report.error().is(*c.refused)) << report.error().to_string();
    } else {
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      EXPECT_EQ(ids(*report), (std::set<uint64_t>{1, 2, 4, 5}));
      EXPECT_TRUE(report->unreadable.empty());
      EXPECT_TRUE(report->empty.empty());
      auto wrong = salvage_database(default_env(), path_, as_bytes("not pw"));
      ASSERT_FALSE(wrong.ok());
      EXPECT_TRUE(wrong.error().is(ErrorKind::DecryptionFailed)) << wrong.error().to_string();
    }
    // The cost case is refused before the fields are used: no note.
    EXPECT_EQ(notes.meta_checksum.has_value(), c.refused != ErrorKind::ChecksumMismatch);
    if (notes.meta_checksum) {
      EXPECT_EQ(notes.meta_checksum->to_string().rfind("checksum mismatch on page 0: ", 0), 0u)
          << notes.meta_checksum->to_string();
    }
    EXPECT_FALSE(notes.without_locks);
    ASSERT_TRUE(default_env().write_file(path_, intact).ok());
  }
}

// An Env whose lock files cannot be opened, as on a read-only file system.
class LockRefusingEnv : public EnvWrapper {
 public:
  LockRefusingEnv(int code) : EnvWrapper(default_env()), code_(code) {}
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string&) override { return IoError::from_os(code_); }

 private:
  int code_;
};

// On a read-only file system (how a failing disk is usually remounted) the
// lock files cannot be opened for writing, nor can anything else write there:
// salvage goes on without them and says so. Other failures still refuse.
TEST_F(SalvageTest, ReadOnlyFileSystemIsSalvagedWithoutTheLocks) {
  LockRefusingEnv read_only(ml::testing::read_only_failure().code);
  SalvageNotes notes;
  auto report = salvage_database(read_only, path_, as_bytes("pw"), &notes);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(ids(*report), (std::set<uint64_t>{1, 2, 4, 5}));
  EXPECT_TRUE(notes.without_locks);

  LockRefusingEnv denied(EACCES);
  SalvageNotes denied_notes;
  auto refused = salvage_database(denied, path_, as_bytes("pw"), &denied_notes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().rfind("I/O error: failed to lock " + path_ + ".lock: " + os_error_text(EACCES), 0),
            0u)
      << refused.error().to_string();
  EXPECT_FALSE(denied_notes.without_locks);
}

// The same on a real read-only mount: the database's folder bound read-only
// onto itself in a mount namespace of a child process (skipped where the
// system does not let this process make one). The lock files are gone, as in
// a copy of the files alone.
TEST_F(SalvageTest, ReadOnlyMountIsSalvaged) {
  commit_to_log_only();  // the log is read too
  for (const char* lock : {".lock", "-wal.lock"}) std::filesystem::remove(path_ + lock);
  const Files before = snapshot();
  const auto status = ml::testing::run_in_read_only_mount(dir_.path(), [&] {
    SalvageNotes notes;
    auto report = salvage_database(default_env(), path_, as_bytes("pw"), &notes);
    const bool all = report.ok() && notes.without_locks &&
                     ids(*report) == std::set<uint64_t>{1, 2, 4, 5, 6, 7};
    return all ? 0 : 1;
  });
  if (!status) GTEST_SKIP() << "no read-only mount can be made here";
  EXPECT_EQ(*status, 0) << "the salvage in the read-only mount did not read every record";
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace ml
