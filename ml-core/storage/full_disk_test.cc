// A full disk: a save that fails before its commit leaves nothing, one whose
// checkpoint fails afterwards is kept (the log holds it and reads see it), the
// page file never ends in part of a page, and once space is freed the database
// opens with exactly the committed notes. Under FaultEnv at every write, flush
// and reservation of a save (full_disk_posix_test.cc: on a real small file
// system where one can be mounted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/page.h"
#include "storage/wal.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using ml::testing::FaultEnv;
using Texts = std::vector<std::string>;

EResult<std::unique_ptr<Database>> open_db(Env& env, const std::string& path) {
  return Database::open(env, path, as_bytes("pw"), ml::testing::cheap_kdf());
}

// The texts of the notes, sorted.
Texts notes(Database& db) {
  Texts out;
  auto records = db.list_records("notes");
  EXPECT_TRUE(records.ok()) << records.error().to_string();
  if (records.ok()) {
    for (const Record& r : *records) out.emplace_back(as_chars(r.payload));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string show(const Texts& texts) {
  std::string out = "{";
  for (const std::string& t : texts) out += " \"" + t + "\"";
  return out + " }";
}

uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

// In memory where the machine has a memory file system: the loops below flush
// a few thousand times.
std::unique_ptr<ml::testing::TempDir> scratch_dir() {
  return ::access("/dev/shm", W_OK) == 0 ? std::make_unique<ml::testing::TempDir>("/dev/shm")
                                         : std::make_unique<ml::testing::TempDir>();
}

// What the disk does to one save.
struct Fault {
  std::string name;
  std::function<void(FaultEnv&)> arm;
};

// A save as the command layer runs it: the change, whose result is the answer,
// then the checkpoint, whose failure the answer does not show.
struct Save {
  const char* name;
  std::function<Status(Database&)> change;
  Texts after;  // the notes once it is committed
};

const Texts kBefore = {"first", "second"};

// A note of several pages: a head and its parts.
const std::string kLong = [] {
  std::string text;
  for (int line = 0; text.size() < 20000; ++line) text += "line " + std::to_string(line) + " of a long note\n";
  return text;
}();

const Save kSaves[] = {
    {"put",
     [](Database& db) -> Status {
       auto id = db.put("notes", as_bytes("third"));
       if (!id.ok()) return std::move(id).error();
       return {};
     },
     {"first", "second", "third"}},
    {"update", [](Database& db) { return db.update(1, as_bytes("first, edited")); }, {"first, edited", "second"}},
    // An import whose batch goes to the log file page by page as it is built,
    // as a large one's does: the disk can fill before its commit.
    {"streamed import",
     [](Database& db) -> Status {
       DatabaseTestAccess::stream_every_page(db);
       auto n = db.import_records({Record{1, "notes", 1, 5000, 6000, false, to_bytes("first, imported")},
                                   Record{9, "notes", 1, 5000, 6000, false, to_bytes("third")}});
       if (!n.ok()) return std::move(n).error();
       return {};
     },
     {"first, imported", "second", "third"}},
    {"long put",
     [](Database& db) -> Status {
       auto id = db.put("notes", as_bytes(kLong));
       if (!id.ok()) return std::move(id).error();
       return {};
     },
     {"first", kLong, "second"}},
    // Its history entry is one page, its new content several.
    {"update to a long note", [](Database& db) { return db.update(1, as_bytes(kLong)); }, {kLong, "second"}},
};

// How the session goes on once space is freed.
enum class Then { ReopenAfterPowerLoss, ReopenAfterCrash, NextChange };

class FullDiskTest : public ::testing::Test {
 protected:
  // A database holding kBefore, all of it in the page file.
  std::unique_ptr<Database> fresh(FaultEnv& env, const std::string& path) {
    auto db = open_db(env, path);
    EXPECT_TRUE(db.ok());
    for (const char* text : {"first", "second"}) {
      EXPECT_TRUE((*db)->put("notes", as_bytes(text)).ok());
      EXPECT_TRUE((*db)->flush_cache().ok());
    }
    return std::move(db).value();
  }

  // Runs `save` under `fault`, checks what the answer promises, frees the
  // space, goes on as `then` says and checks again; a save answered with an
  // error is retried, and the notes end as the save leaves them, once each.
  // Returns false when the fault never struck (the save went through whole).
  bool run(const Save& save, const Fault& fault, Then then) {
    SCOPED_TRACE(std::string(save.name) + ", " + fault.name + ", then " + std::to_string(int(then)));
    std::unique_ptr<ml::testing::TempDir> dir = scratch_dir();
    FaultEnv env;
    const std::string path = dir->file("n.ml");
    std::unique_ptr<Database> db = fresh(env, path);

    fault.arm(env);
    const bool committed = (save.change)(*db).ok();
    const bool checkpointed = committed && db->flush_cache().ok();
    const Texts expected = committed ? save.after : kBefore;
    // Every byte of the page file belongs to a whole page, and reads show
    // the committed notes, whether or not the checkpoint went through.
    EXPECT_EQ(size_of(path) % PAGE_SIZE, 0u) << "page file of " << size_of(path) << " bytes";
    EXPECT_EQ(notes(*db), expected);

    env.free_disk();
    env.revive();
    switch (then) {
      case Then::ReopenAfterPowerLoss:
      case Then::ReopenAfterCrash: {
        db.reset();
        if (then == Then::ReopenAfterPowerLoss) env.drop_unsynced();
        auto reopened = open_db(env, path);
        EXPECT_TRUE(reopened.ok()) << reopened.error().to_string();
        if (!reopened.ok()) return true;
        db = std::move(reopened).value();
        break;
      }
      case Then::NextChange: {
        // The next change tries the checkpoint again first.
        EXPECT_TRUE(db->delete_record(2).ok());
        EXPECT_TRUE(db->flush_cache().ok());
        EXPECT_EQ(size_of(path + "-wal"), 0u);
        db.reset();
        env.drop_unsynced();
        auto reopened = open_db(env, path);
        EXPECT_TRUE(reopened.ok()) << reopened.error().to_string();
        if (!reopened.ok()) return true;
        db = std::move(reopened).value();
        EXPECT_TRUE(db->put("notes", as_bytes("second")).ok());  // back as it was, under a new id
        break;
      }
    }
    EXPECT_EQ(notes(*db), expected) << "committed: " << committed;
    EXPECT_EQ(size_of(path) % PAGE_SIZE, 0u);

    // The user saves again only when the answer was an error.
    if (!committed) {
      EXPECT_TRUE((save.change)(*db).ok());
    }
    EXPECT_TRUE(db->flush_cache().ok());
    EXPECT_EQ(notes(*db), save.after) << show(notes(*db));
    return !checkpointed;
  }

  // Runs `save` with the fault armed by `arm_kth(env, k)` for k = 1, 2, ...
  // until it no longer strikes, then and under each way of going on.
  void every_kth(const Save& save, const std::string& name, const std::function<void(FaultEnv&, int)>& arm_kth) {
    int k = 1;
    for (; k < 64; ++k) {
      bool struck = false;
      for (Then then : {Then::ReopenAfterPowerLoss, Then::ReopenAfterCrash, Then::NextChange}) {
        struck |= run(save, Fault{name + " " + std::to_string(k), [&](FaultEnv& env) { arm_kth(env, k); }}, then);
      }
      if (!struck) break;
    }
    EXPECT_GT(k, 1) << name << " never struck";
    EXPECT_LT(k, 64) << name << " always struck";
  }
};

TEST_F(FullDiskTest, EveryWriteFlushAndReservationOfASave) {
  const IoError full = IoError::from_os(ENOSPC);
  for (const Save& save : kSaves) {
    every_kth(save, "write", [&](FaultEnv& env, int k) { env.fail_nth(FaultEnv::Op::Write, k, full); });
    every_kth(save, "flush", [&](FaultEnv& env, int k) { env.fail_nth(FaultEnv::Op::Sync, k, full); });
    every_kth(save, "reservation", [&](FaultEnv& env, int k) { env.fail_nth(FaultEnv::Op::Reserve, k, full); });
    // The disk fills part-way through a write (half a page at a time): the
    // log's batch is cut short, or the page file's growth does not fit.
    every_kth(save, "room", [&](FaultEnv& env, int k) { env.fill_disk(uint64_t(k - 1) * PAGE_SIZE / 2); });
  }
}

TEST_F(FullDiskTest, ReadsAfterAFailedCheckpointShowTheCommittedRecords) {
  ml::testing::TempDir dir;
  FaultEnv env;
  const std::string path = dir.file("r.ml");
  std::unique_ptr<Database> db = fresh(env, path);
  // The log takes the change; the page file cannot grow.
  env.fail_nth(FaultEnv::Op::Reserve, 1, IoError::from_os(ENOSPC));
  auto id = db->put("notes", as_bytes("kept in the log"));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(db->update(1, as_bytes("first, edited")).ok());
  auto failed = db->flush_cache();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "I/O error: " + os_error_text(ENOSPC) + " (os error 28)");
  EXPECT_GT(size_of(path + "-wal"), 0u);

  EXPECT_EQ(as_chars(db->get(*id)->payload), "kept in the log");
  EXPECT_EQ(as_chars(db->get(1)->payload), "first, edited");
  EXPECT_EQ(notes(*db), (Texts{"first, edited", "kept in the log", "second"}));
  auto found = db->search("kept");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, *id);
  auto history = db->history(1);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(history->size(), 1u);
}

// --- a page file that ends part-way through a page --------------------------

// Pages 0 (meta), 2 and 3 (two notes) are in the page file, which ends at
// slot 4; `in_log` commits one more change to the log only; then the page file
// gets `tail` bytes of a page image past its end, as a checkpoint cut short by
// a full disk left it before the page file's growth was reserved.
constexpr uint64_t kTornSlot = 4;

void make(const std::string& path, const std::function<Status(Database&)>& in_log, size_t tail) {
  {
    auto db = open_db(default_env(), path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->put("notes", as_bytes("first")).ok());
    ASSERT_TRUE((*db)->put("notes", as_bytes("second")).ok());
    ASSERT_TRUE((*db)->flush_cache().ok());
    ASSERT_TRUE(in_log(**db).ok());  // closing does not checkpoint
  }
  auto file = default_env().open_file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(*(*file)->length(), kTornSlot * PAGE_SIZE);
  Bytes image = encode_page(*new_data_page(kTornSlot - 1, as_bytes("torn")));
  ASSERT_TRUE(write_all_at(**file, kTornSlot * PAGE_SIZE, image.data(), tail).ok());
}

Status put_third(Database& db) {
  auto id = db.put("notes", as_bytes("third"));  // record 3, page 4
  if (!id.ok()) return std::move(id).error();
  return {};
}

TEST(TornPageTest, ALogThatRewritesTheTornPageIsReplayedFirst) {
  for (size_t tail : {size_t(1), PAGE_SIZE / 2, PAGE_SIZE - 1}) {
    SCOPED_TRACE(tail);
    ml::testing::TempDir dir;
    const std::string path = dir.file("t.ml");
    make(path, put_third, tail);
    auto db = open_db(default_env(), path);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(notes(**db), (Texts{"first", "second", "third"}));
    EXPECT_EQ(size_of(path), (kTornSlot + 1) * PAGE_SIZE);
  }
}

TEST(TornPageTest, OtherwiseTheFileIsRefusedAsBefore) {
  const auto nothing = [](Database&) -> Status { return {}; };
  const struct {
    const char* name;
    std::function<Status(Database&)> in_log;
    std::function<void(const std::string&)> then;
  } cases[] = {
      {"no log", nothing, [](const std::string& p) { ASSERT_TRUE(default_env().remove_file(p + "-wal").ok()); }},
      {"empty log", nothing, [](const std::string&) {}},
      // The batch rewrites note 1's page 2 only.
      {"log of other pages", [](Database& db) { return db.delete_record(1); }, [](const std::string&) {}},
      {"batch never committed", put_third,
       [](const std::string& p) {
         // Cut before the Commit record: nothing of the batch counts.
         auto log = default_env().open_file(p + "-wal");
         ASSERT_TRUE(log.ok());
         ASSERT_TRUE((*log)->set_length(*(*log)->length() - WAL_HEADER_SIZE).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ml::testing::TempDir dir;
    const std::string path = dir.file("t.ml");
    make(path, c.in_log, PAGE_SIZE / 2);
    c.then(path);
    const uint64_t size = size_of(path);
    const bool had_log = std::filesystem::exists(path + "-wal");
    const uint64_t log_size = had_log ? size_of(path + "-wal") : 0;
    auto db = open_db(default_env(), path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(),
              "I/O error: file " + path + " size " + std::to_string(size) + " is not a multiple of page size 8192");
    EXPECT_EQ(size_of(path), size) << "a refused file is left as it was";
    ASSERT_EQ(std::filesystem::exists(path + "-wal"), had_log);
    if (had_log) {
      EXPECT_EQ(size_of(path + "-wal"), log_size);
    }
  }
}

}  // namespace
}  // namespace ml
