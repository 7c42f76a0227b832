// The index rebuild shared out among threads gives exactly what the rebuild
// on one thread gives: the same terms with the same posting lists, the same
// term count and the same catalog, or the same error when a record is damaged.
// Either way the records it opened and keeps decoded are exactly what the
// pages give, and a damaged one is never among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "storage/database_internal.h"
#include "storage/page.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

// Words of several scripts and lengths, stop words among them, so that records
// share some terms and not others.
const char* const kWords[] = {"apple", "pie",    "the",   "école", "Straße", "naïve", "日本",  "data",
                              "and",   "quote",  "roof",  "x",     "Zürich", "città", "perché", "tile",
                              "42",    "garden", "rain",  "lamp",  "ÉCOLE",  "ßig",   "of",    "chair"};

std::string random_text(std::mt19937& rng) {
  std::string text;
  const size_t words = rng() % 40;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) text += (rng() % 5 == 0) ? ", " : " ";
    text += kWords[rng() % std::size(kWords)];
    if (rng() % 7 == 0) text += std::to_string(rng() % 1000);  // a word of its own
  }
  return text;
}

struct Damage {
  const char* name;
  size_t zeroed;   // record pages overwritten with zeros (they then hold no record)
  size_t flipped;  // record pages with one byte changed (they no longer open)
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// Every id the rebuild can meet is kept decoded when, and only when, its page
// opens (a tombstone included), and then as the page gives it. A failed
// rebuild keeps nothing (the database held nothing decoded before).
void expect_kept_as_the_pages_give(Database& db, bool rebuilt) {
  if (!rebuilt) {
    EXPECT_EQ(DatabaseTestAccess::kept_record_count(db), 0u);
    return;
  }
  size_t opened = 0;
  for (uint64_t id = 1; id < db.meta().next_record_id; ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    const EResult<Record> stored = DatabaseTestAccess::read_stored(db, id);
    const Record* kept = DatabaseTestAccess::kept_record(db, id);
    ASSERT_EQ(kept != nullptr, stored.ok()) << (stored.ok() ? "" : stored.error().to_string());
    if (kept != nullptr) {
      EXPECT_TRUE(*kept == *stored);
      ++opened;
    }
  }
  EXPECT_EQ(DatabaseTestAccess::kept_record_count(db), opened);
}

class ParallelRebuildTest : public ::testing::TestWithParam<Damage> {};

TEST_P(ParallelRebuildTest, GivesWhatTheOneThreadRebuildGives) {
  const Damage& damage = GetParam();
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(std::string(damage.name) + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TempDir dir;
    const std::string path = dir.file("r.ml");
    auto opened = Database::open(default_env(), path, as_bytes("pw"), cheap_kdf());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    Database& db = **opened;

    // Several hundred records (many runs of pages), with history entries,
    // tombstones, a payload that is not UTF-8, empty payloads and a
    // "_versions" record whose text is no entry.
    std::vector<uint64_t> live;
    auto add_some = [&](size_t n, bool puts_only) {
      for (size_t i = 0; i < n; ++i) {
        const unsigned action = rng() % 10;
        if (action < 6 || live.empty() || puts_only) {
          const char* collection = (rng() % 4 == 0) ? "journal" : "notes";
          auto id = db.put(collection, as_bytes(random_text(rng)));
          ASSERT_TRUE(id.ok()) << id.error().to_string();
          live.push_back(*id);
        } else if (action < 9) {
          ASSERT_TRUE(db.update(live[rng() % live.size()], as_bytes(random_text(rng))).ok());
        } else {
          const size_t at = rng() % live.size();
          ASSERT_TRUE(db.delete_record(live[at]).ok());
          live.erase(live.begin() + long(at));
        }
      }
    };
    add_some(260, false);
    const uint8_t not_utf8[] = {'o', 'k', ' ', 0xC3, 0x28, ' ', 'r', 'o', 'o', 'f'};
    ASSERT_TRUE(db.put("notes", ByteView(not_utf8, sizeof not_utf8)).ok());
    ASSERT_TRUE(db.put("notes", ByteView()).ok());
    ASSERT_TRUE(db.put(VERSIONS_COLLECTION, as_bytes("no entry text")).ok());
    ASSERT_TRUE(db.flush_cache().ok());

    // Damage pages of the file, then add records that stay in the page cache:
    // the rebuild reads both. (Only puts: the others read what they change.)
    const uint64_t last_id = db.meta().next_record_id - 1;
    auto file = default_env().open_file(path);
    ASSERT_TRUE(file.ok());
    for (size_t i = 0; i < damage.zeroed + damage.flipped; ++i) {
      const uint64_t page = 2 + rng() % last_id;
      Bytes image(PAGE_SIZE);
      ASSERT_TRUE(read_exact_at(**file, page * PAGE_SIZE, image.data(), image.size()).ok());
      if (i < damage.zeroed) {
        std::fill(image.begin(), image.end(), 0);
      } else {
        image[HEADER_SIZE + rng() % 64] ^= 0x40;
      }
      ASSERT_TRUE(write_all_at(**file, page * PAGE_SIZE, image.data(), image.size()).ok());
    }
    add_some(40, true);

    const Status serial = DatabaseTestAccess::rebuild_index(db, 1);
    const SearchIndex serial_index = DatabaseTestAccess::index(db);
    const uint64_t serial_terms = db.term_count();
    const Catalog serial_catalog = DatabaseTestAccess::take_catalog(db);
    EXPECT_EQ(serial.ok(), damage.flipped == 0) << (serial.ok() ? "" : serial.error().to_string());
    expect_kept_as_the_pages_give(db, serial.ok());
    if (damage.flipped == 0) {
      EXPECT_GT(serial_terms, 20u);
    }

    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      DatabaseTestAccess::put_catalog(db, Catalog{});
      const Status parallel = DatabaseTestAccess::rebuild_index(db, threads);
      ASSERT_EQ(parallel.ok(), serial.ok());
      if (!serial.ok()) {
        EXPECT_EQ(parallel.error().to_string(), serial.error().to_string());
      }
      EXPECT_EQ(db.term_count(), serial_terms);
      EXPECT_TRUE(DatabaseTestAccess::index(db) == serial_index);
      // A failed rebuild leaves the catalog as it was.
      if (serial.ok()) {
        EXPECT_TRUE(DatabaseTestAccess::catalog(db) == serial_catalog);
      } else {
        EXPECT_TRUE(DatabaseTestAccess::catalog(db) == Catalog{});
      }
      expect_kept_as_the_pages_give(db, parallel.ok());
    }

    // An opening that builds the index in the background, keeping the records
    // or not: the same outcome once the index is awaited.
    opened->reset();  // closes the database
    for (bool keep : {true, false}) {
      SCOPED_TRACE(keep ? "opened, records kept" : "opened, records not kept");
      OpenOptions options;
      options.index_in_background_from = 1;
      options.keep_rebuilt_records = keep;
      auto reopened = Database::open(default_env(), path, as_bytes("pw"), options);
      ASSERT_EQ(reopened.ok(), serial.ok());
      if (!serial.ok()) {
        EXPECT_EQ(reopened.error().to_string(), serial.error().to_string());
        continue;
      }
      Database& again = **reopened;
      EXPECT_EQ(DatabaseTestAccess::index_pending(again), default_env().cpu_count() > 1);
      EXPECT_TRUE(DatabaseTestAccess::catalog(again) == serial_catalog);
      EXPECT_EQ(again.term_count(), serial_terms);
      EXPECT_TRUE(DatabaseTestAccess::index(again) == serial_index);
      if (keep) expect_kept_as_the_pages_give(again, true);
      if (!keep) {
        EXPECT_EQ(DatabaseTestAccess::kept_record_count(again), 0u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, ParallelRebuildTest,
                         ::testing::Values(Damage{"intact", 0, 0}, Damage{"zeroed", 5, 0},
                                           Damage{"flipped", 0, 1}, Damage{"zeroed and flipped", 3, 2}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// While the index of an opening is still being built, the database serves
// reads from the records, and a change, a search or a closing waits for the
// build or gives it up: never a record dropped under it, never a lost term.
// The index the changes leave is the one an opening that built it at once
// would leave after the same changes.
TEST(BackgroundIndexTest, ChangesSearchesAndClosingsWhileItIsBuilt) {
  TempDir dir;
  const std::string built_at_once = dir.file("a.ml"), built_behind = dir.file("b.ml");
  std::vector<uint64_t> ids;
  {
    auto db = Database::open(default_env(), built_at_once, as_bytes("pw"), cheap_kdf());
    ASSERT_TRUE(db.ok());
    for (int i = 0; i < 600; ++i) {
      auto id = (*db)->put("notes", as_bytes("lamp " + std::to_string(i) + (i % 3 == 0 ? " garden" : "")));
      ASSERT_TRUE(id.ok());
      ids.push_back(*id);
    }
    ASSERT_TRUE((*db)->flush_cache().ok());
  }
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(built_at_once + suffix, built_behind + suffix);
  }
  auto open = [&](const std::string& path, size_t background_from) {
    OpenOptions options;
    options.index_in_background_from = background_from;
    return Database::open(default_env(), path, as_bytes("pw"), options);
  };

  // Closed at once, again and again: the build is given up, and nothing
  // outlives the records it reads.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(open(built_behind, 1).ok());

  // A listing first, then changes to records the build reads, then a search.
  auto changed = [&](const std::string& path, size_t background_from) -> SearchIndex {
    auto db = open(path, background_from);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    auto listed = (*db)->list_records("notes");
    EXPECT_TRUE(listed.ok() && listed->size() == ids.size());
    EXPECT_TRUE((*db)->update(ids[0], as_bytes("changed garden")).ok());
    EXPECT_TRUE((*db)->delete_record(ids[3]).ok());
    auto added = (*db)->put("notes", as_bytes("garden new"));
    EXPECT_TRUE(added.ok());
    const std::vector<uint64_t> hits = (*db)->query_ids("garden");
    EXPECT_EQ(hits.size(), 200u);  // every third: the first still holds it, the second is gone, one added
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end()));
    if (added.ok() && !hits.empty()) {
      EXPECT_EQ(hits.back(), *added);
    }
    return DatabaseTestAccess::index(**db);
  };
  const SearchIndex behind = changed(built_behind, 1);
  const SearchIndex at_once = changed(built_at_once, size_t(-1));
  EXPECT_GT(at_once.term_count(), 500u);
  EXPECT_TRUE(behind == at_once);
}

}  // namespace
}  // namespace ml
