// The decoded records an open database keeps for its listings and searches:
// after any sequence of changes, failed ones included (a full disk in
// the middle of a commit or of a checkpoint), every read served from them
// must be what the pages themselves give, and what the files give to a fresh
// opening; and closing the database must leave none behind.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/database_internal.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/fault_env.h"
#include "testing/os_failures.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::FaultEnv;
using testing::TempDir;

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "caf\xc3\xa9"};
const char* const kCollections[] = {"notes", "other", VERSIONS_COLLECTION};

std::string show(const Record& r) {
  return std::to_string(r.id) + "|" + r.collection + "|" + std::to_string(r.version) + "|" +
         std::to_string(r.created_at) + "|" + std::to_string(r.updated_at) + "|" + (r.deleted ? "D" : "L") + "|" +
         std::string(r.payload.begin(), r.payload.end()) + "\n";
}

template <typename T, typename Show>
std::string show_result(const EResult<T>& r, Show&& show_value) {
  if (!r.ok()) return "error: " + r.error().to_string() + "\n";
  return show_value(*r);
}

std::string show_records(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) out += show(r);
  return out;
}

// Everything a caller can read: each collection's listing (both ways of
// asking), each word's hits, and every id's record and history.
std::string everything(Database& db, uint64_t max_id) {
  std::string out;
  for (const char* c : kCollections) {
    out += "list " + std::string(c) + ":\n" + show_result(db.list_records(c), show_records);
    std::string visited;
    Status status = db.visit_collection(c, [&](const Record& r) { visited += show(r); });
    out += "visit " + std::string(c) + ":\n" + (status.ok() ? visited : "error: " + status.error().to_string());
  }
  for (const char* w : kWords) out += "search " + std::string(w) + ":\n" + show_result(db.search(w), show_records);
  // Every live record, as an export takes them: from the kept ones when they
  // are all there, else visited (which keeps what it reads).
  std::optional<std::vector<const Record*>> kept = db.kept_live_records();
  std::string live;
  if (kept) {
    for (const Record* r : *kept) live += show(*r);
  } else {
    Status status = db.visit_live_records([&](const Record& r) { live += show(r); });
    if (!status.ok()) live = "error: " + status.error().to_string() + "\n";
  }
  out += "live:\n" + live;
  for (uint64_t id = 1; id <= max_id; ++id) {
    out += "get " + std::to_string(id) + ": " + show_result(db.get(id), [](const Record& r) { return show(r); });
    out += "history " + std::to_string(id) + ":\n" +
           show_result(db.history(id), [](const std::vector<HistoryEntry>& entries) {
             std::string s;
             for (const HistoryEntry& e : entries)
               s += std::to_string(e.version) + " " + e.original_collection + " " +
                    std::string(e.payload.begin(), e.payload.end()) + "\n";
             return s;
           });
  }
  return out;
}

std::string from_pages(Database& db, uint64_t max_id) {
  return DatabaseTestAccess::without_kept_records(db, [&] { return everything(db, max_id); });
}

class DecodedRecordsModel : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open() {
    OpenOptions options = cheap_kdf();
    options.keep_decoded_from = keep_from_;
    auto db = Database::open(env_, path_, as_bytes(std::string_view("pw")), options);
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  std::string text(std::mt19937_64& rng) {
    std::string t;
    for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) t += std::string(i ? " " : "") + kWords[rng() % 5];
    return t;
  }

  // One change chosen at random; its result does not matter, only that the
  // reads stay true to the files whatever it was.
  void change(Database& db, std::mt19937_64& rng, uint64_t& max_id) {
    const uint64_t id = 1 + rng() % (max_id + 2);
    const std::string payload = text(rng);
    switch (rng() % 8) {
      case 0:
      case 1: {
        auto put = db.put(kCollections[rng() % 2], as_bytes(payload));
        if (put.ok()) max_id = std::max(max_id, *put);
        break;
      }
      case 2:
      case 3: (void)db.update(id, as_bytes(payload)); break;
      case 4: (void)db.delete_record(id); break;
      case 5: (void)db.restore(id, 1 + uint32_t(rng() % 3)); break;
      case 6: {
        auto current = db.get(id);
        if (current.ok()) (void)db.append_history(*current);
        break;
      }
      case 7: {
        // Replaces some records (their old content becomes history), brings
        // tombstones and a record of another collection.
        std::vector<Record> records;
        for (int i = 0, n = 1 + int(rng() % 3); i < n; ++i) {
          const uint64_t rid = 1 + rng() % (max_id + 3);
          records.push_back(Record{rid, kCollections[rng() % 2], 1, 5, 6, rng() % 4 == 0, to_bytes(text(rng))});
        }
        auto imported = db.import_records(records);
        if (imported.ok())
          for (const Record& r : records) max_id = std::max(max_id, r.id);
        break;
      }
    }
  }

  size_t keep_from_ = 1;  // every listing keeps its records, however short
  TempDir dir_;
  FaultEnv env_;
  std::string path_ = dir_.file("model.ml");
};

TEST_F(DecodedRecordsModel, ReadsMatchThePagesAndAFreshOpeningAfterRandomChangesAndFailures) {
  const IoError full = IoError::from_os(testing::disk_full_failure().code);
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The last seeds keep only reads of three records or more (and openings
    // of as many): shorter ones take what those kept and keep nothing.
    keep_from_ = seed <= 4 ? 1 : 3;
    std::unique_ptr<Database> db = open();
    ASSERT_TRUE(db);
    uint64_t max_id = 0;
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // Reads first, so that the records a change touches are held decoded.
      const std::string before = everything(*db, max_id);
      ASSERT_EQ(before, from_pages(*db, max_id));

      // A change, a third of them under a fault: a write or a flush of the
      // commit or of the checkpoint after it fails, or the disk fills up.
      switch (rng() % 9) {
        case 0: env_.fail_nth(FaultEnv::Op::Write, 1 + int(rng() % 3), full); break;
        case 1: env_.fail_nth(FaultEnv::Op::Sync, 1 + int(rng() % 3), full); break;
        case 2: env_.fill_disk(rng() % (2 * PAGE_SIZE)); break;
        default: break;
      }
      change(*db, rng, max_id);
      if (rng() % 2 == 0) (void)db->flush_cache();  // the end of every command in the program
      env_.free_disk();
      env_.revive();
      ASSERT_EQ(everything(*db, max_id), from_pages(*db, max_id));

      if (step % 20 == 19) {
        // What the open database serves is what the files hold.
        ASSERT_TRUE(db->flush_cache().ok());
        const std::string served = everything(*db, max_id);
        ASSERT_GT(DatabaseTestAccess::kept_record_count(*db), 0u);
        db.reset();
        db = open();
        ASSERT_TRUE(db);
        ASSERT_EQ(served, everything(*db, max_id));
      }
    }
  }
}

// A change commits, and the decoded copy of what it replaced is gone at once,
// before any checkpoint: the listing shows the new text although the page
// file still holds the old one.
TEST_F(DecodedRecordsModel, AChangeIsSeenAtOnceWhetherOrNotItsCheckpointRuns) {
  std::unique_ptr<Database> db = open();
  ASSERT_TRUE(db);
  const uint64_t id = *db->put("notes", as_bytes(std::string_view("alpha")));
  ASSERT_TRUE(db->flush_cache().ok());
  ASSERT_EQ(db->list_records("notes")->at(0).payload, to_bytes("alpha"));

  env_.fill_disk(0);  // the commit fits nowhere: nothing changes
  EXPECT_FALSE(db->update(id, as_bytes(std::string_view("beta"))).ok());
  env_.free_disk();
  EXPECT_EQ(db->list_records("notes")->at(0).payload, to_bytes("alpha"));

  ASSERT_TRUE(db->update(id, as_bytes(std::string_view("beta"))).ok());  // in the log only
  EXPECT_EQ(db->list_records("notes")->at(0).payload, to_bytes("beta"));
  EXPECT_EQ(db->search("beta")->size(), 1u);
  EXPECT_TRUE(db->search("alpha")->empty());
  ASSERT_EQ(db->history(id)->size(), 1u);
  EXPECT_EQ(db->history(id)->at(0).payload, to_bytes("alpha"));

  ASSERT_TRUE(db->delete_record(id).ok());
  EXPECT_TRUE(db->list_records("notes")->empty());
  EXPECT_FALSE(db->get(id).ok());
}

}  // namespace
}  // namespace ml
