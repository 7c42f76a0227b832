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

#include "base/utf8.h"
#include "storage/database.h"
#include "storage/history_entry.h"
#include "storage/long_record.h"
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


// Text of `size` bytes, unlike itself everywhere (so that no two parts are
// the same), with two- and three-byte characters that part boundaries cut.
std::string long_text(size_t size, uint32_t seed) {
  static const char* const words[] = {"café ", "notes ", "日本語 ", "draft\n", "x", "ünïcödé ", "meeting "};
  std::string text;
  uint32_t x = seed;
  while (text.size() < size) {
    x = x * 1664525u + 1013904223u;
    text += words[(x >> 16) % 7];
    text += std::to_string(x % 1000);
  }
  text.resize(size);
  while (!is_valid_utf8(as_bytes(text))) text.pop_back();
  return text;
}

// The pages of long records other than heads (kind Overflow) in the page
// file, ascending, with their flags: parts (0) and continuations (1).
std::vector<std::pair<uint64_t, uint8_t>> overflow_pages(const Bytes& file) {
  std::vector<std::pair<uint64_t, uint8_t>> pages;
  for (uint64_t n = 1; (n + 1) * PAGE_SIZE <= file.size(); ++n) {
    auto page = decode_page(ByteView(file).subspan(n * PAGE_SIZE, PAGE_SIZE));
    if (page.ok() && page->kind == PageKind::Overflow) pages.emplace_back(n, page->flags);
  }
  return pages;
}

// What salvage makes of `text` with bytes [begin, end) missing: the text up to
// the gap, the mark on a line of its own, and the text after it. A character
// cut at the gap's edges goes with it, and the mark counts its bytes.
void expect_marked(const std::string& recovered, const std::string& text, uint64_t begin, uint64_t end,
                   const std::string& parts) {
  EXPECT_TRUE(is_valid_utf8(as_bytes(recovered)));
  const std::string mark_start = "[salvage: ";
  const size_t at = recovered.find(mark_start);
  ASSERT_NE(at, std::string::npos) << "no mark";
  const size_t mark_end = recovered.find(']', at) + 1;
  const std::string before = recovered.substr(0, at == 0 ? 0 : at - 1);
  const std::string after = mark_end == recovered.size() ? "" : recovered.substr(mark_end + 1);
  EXPECT_EQ(before, text.substr(0, before.size()));
  EXPECT_LE(begin - before.size(), 3u);
  EXPECT_EQ(after, text.substr(text.size() - after.size()));
  EXPECT_LE(text.size() - after.size() - end, 3u);
  EXPECT_EQ(recovered.substr(at, mark_end - at), "[salvage: " +
                                                    std::to_string(text.size() - before.size() - after.size()) +
                                                    " bytes missing here, " + parts + " not read]");
}

// Long notes: note 6 of 40 KB in parts, committed to the page file.
class LongSalvageTest : public SalvageTest {
 public:
  void SetUp() override {
    SalvageTest::SetUp();
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_EQ(*(*db)->put("notes", as_bytes(text_)), 6u);
    ASSERT_TRUE((*db)->flush_cache().ok());
    parts_ = overflow_pages(*default_env().read_file(path_));
    ends_ = part_ends(as_bytes(text_));
    ASSERT_EQ(parts_.size(), ends_.size());  // one page a part, in order
  }

  const std::string text_ = long_text(40'000, 1);
  std::vector<std::pair<uint64_t, uint8_t>> parts_;
  std::vector<size_t> ends_;
};

TEST_F(LongSalvageTest, ALongNoteIsReadWholeOrWithItsMissingPartMarked) {
  const uint64_t third = parts_[2].first;
  const struct {
    const char* name;
    uint64_t offset;  // into the page file
    Bytes bytes;
    std::optional<ErrorKind> part_error;  // of part 3; else the note reads whole
  } cases[] = {
      {"intact", 0, {}, std::nullopt},
      {"part zeroed", third * PAGE_SIZE, Bytes(PAGE_SIZE, 0), ErrorKind::Serialization},
      {"part damaged", third * PAGE_SIZE + 5000, to_bytes("x"), ErrorKind::ChecksumMismatch},
      // Sound as a page, but sealed for another place.
      {"part swapped", third * PAGE_SIZE + HEADER_SIZE, Bytes(), ErrorKind::DecryptionFailed},
  };
  const Bytes intact = *default_env().read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty() && c.offset != 0) {  // part 4's page image in part 3's slot, its number set back
      Bytes image(intact.begin() + parts_[3].first * PAGE_SIZE, intact.begin() + (parts_[3].first + 1) * PAGE_SIZE);
      auto page = decode_page(image);
      ASSERT_TRUE(page.ok());
      page->page_id = third;
      patch(third * PAGE_SIZE, encode_page(*page));
    } else if (!c.bytes.empty()) {
      patch(c.offset, c.bytes);
    }
    SalvageReport report = salvage();
    EXPECT_EQ(ids(report), (std::set<uint64_t>{1, 2, 4, 5, 6}));
    EXPECT_TRUE(report.unreadable.empty());
    EXPECT_TRUE(report.empty.empty()) << report.empty.front().first;
    const std::string recovered = notes(report).at(6);
    if (!c.part_error) {
      EXPECT_EQ(recovered, text_);
      EXPECT_TRUE(report.missing_parts.empty());
    } else {
      ASSERT_EQ(report.missing_parts.size(), 1u);
      const MissingPart& m = report.missing_parts[0];
      EXPECT_EQ(std::tuple(m.record_id, m.first_part, m.last_part, m.part_count, m.page, m.content_begin,
                           m.content_end, m.continuation_page),
                std::tuple(uint64_t(6), 3u, 3u, uint32_t(ends_.size()), std::optional<uint64_t>(third),
                           uint64_t(ends_[1]), uint64_t(ends_[2]), std::optional<uint64_t>()));
      EXPECT_TRUE(m.error.is(*c.part_error)) << m.error.to_string();
      expect_marked(recovered, text_, ends_[1], ends_[2], "part 3 of " + std::to_string(ends_.size()));
      EXPECT_EQ(report.incomplete_records(), 1u);
    }
    ASSERT_TRUE(default_env().write_file(path_, intact).ok());
  }
  // A head whose first segment does not open is an unreadable record, and
  // its parts are nobody's.
  patch(7 * PAGE_SIZE + 5000, to_bytes("x"));
  SalvageReport report = salvage();
  EXPECT_EQ(unreadable(report), (std::map<uint64_t, ErrorKind>{{6, ErrorKind::ChecksumMismatch}}));
  EXPECT_EQ(ids(report), (std::set<uint64_t>{1, 2, 4, 5}));
  EXPECT_TRUE(report.missing_parts.empty());
  EXPECT_TRUE(report.empty.empty());
}

// The old version of an edited long note is a history record whose content
// is in parts too, shared with the note where they are the same: a part only
// it has, lost, is marked in the version's content.
TEST_F(LongSalvageTest, AHistoryRecordOfALongNoteIsRecoveredWithItsMarks) {
  std::string edited = text_;
  edited.replace(ends_[1] + 100, 10, "EDITED....");
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_TRUE((*db)->update(6, as_bytes(edited)).ok());
    ASSERT_TRUE((*db)->flush_cache().ok());
  }
  // Part 3 of the old text is still the only one in its page.
  patch(parts_[2].first * PAGE_SIZE + 5000, to_bytes("x"));
  SalvageReport report = salvage();
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_EQ(notes(report).at(6), edited);
  ASSERT_EQ(report.missing_parts.size(), 1u);
  const auto version = std::find_if(report.records.begin(), report.records.end(), [&](const Record& r) {
    return r.id == report.missing_parts[0].record_id;
  });
  ASSERT_NE(version, report.records.end());
  EXPECT_EQ(version->collection, VERSIONS_COLLECTION);
  auto entry = decode_history_entry(version->payload);
  ASSERT_TRUE(entry.ok()) << entry.error().to_string();
  EXPECT_EQ(std::tuple(entry->record_id, entry->version), std::tuple(uint64_t(6), 1u));
  expect_marked(std::string(as_chars(entry->payload)), text_, ends_[1], ends_[2],
                "part 3 of " + std::to_string(ends_.size()));
}

// A long note committed to the log only: its parts are read from there.
TEST_F(LongSalvageTest, PartsInTheLogOnlyAreRead) {
  const std::string text = long_text(30'000, 2);
  const Bytes page_file = *default_env().read_file(path_);
  uint64_t id = 0;
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto put = (*db)->put("notes", as_bytes(text));
    ASSERT_TRUE(put.ok()) << put.error().to_string();
    id = *put;
  }
  ASSERT_EQ(*default_env().read_file(path_), page_file) << "the note must be in the log only";
  SalvageReport report = salvage();
  EXPECT_EQ(notes(report).at(id), text);
  EXPECT_TRUE(report.missing_parts.empty());
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_TRUE(report.empty.empty());
}

// A head with more parts than its first page lists continues in another
// page: that page lost, the parts it listed are missing as one run whose
// pages are unknown, and those the first page lists are read.
TEST_F(SalvageTest, ALostContinuationOfAHeadLosesThePartsItListed) {
  const std::string text = long_text(2'600'000, 3);
  {
    auto db = open();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_EQ(*(*db)->put("notes", as_bytes(text)), 6u);
    ASSERT_TRUE((*db)->flush_cache().ok());
  }
  const std::vector<size_t> ends = part_ends(as_bytes(text));
  std::vector<uint64_t> continuations;
  for (const auto& [page, flags] : overflow_pages(*default_env().read_file(path_))) {
    if (flags == PAGE_FLAG_LONG_HEAD) continuations.push_back(page);
  }
  ASSERT_EQ(continuations.size(), 1u);
  patch(continuations[0] * PAGE_SIZE, Bytes(PAGE_SIZE, 0));

  SalvageReport report = salvage();
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_TRUE(report.empty.empty());
  ASSERT_EQ(report.missing_parts.size(), 1u);
  const MissingPart& m = report.missing_parts[0];
  EXPECT_EQ(m.continuation_page, continuations[0]);
  EXPECT_EQ(m.page, std::nullopt);
  EXPECT_EQ(std::tuple(m.last_part, m.part_count, m.content_end),
            std::tuple(uint32_t(ends.size()), uint32_t(ends.size()), uint64_t(text.size())));
  ASSERT_GT(m.first_part, 1u);
  EXPECT_EQ(m.content_begin, ends[m.first_part - 2]);
  expect_marked(notes(report).at(6), text, m.content_begin, m.content_end,
                "parts " + std::to_string(m.first_part) + " to " + std::to_string(ends.size()) + " of " +
                    std::to_string(ends.size()));
}

}  // namespace
}  // namespace ml
