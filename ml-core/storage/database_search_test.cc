// Search through a real database: the index follows puts, updates, deletes,
// imports and reopening.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "storage/database.h"
#include "storage/database_internal.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::cheap_kdf;
using testing::TempDir;

class DatabaseSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    db_.reset();
    auto db = Database::open(default_env(), dir_.file("s.ml"), as_bytes("pw"), cheap_kdf());
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = std::move(db).value();
  }
  std::vector<uint64_t> hits(std::string_view query, std::optional<std::string_view> collection = std::nullopt) {
    std::vector<uint64_t> ids;
    auto found = db_->search(query, collection);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    for (const Record& r : *found) ids.push_back(r.id);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

using Ids = std::vector<uint64_t>;

TEST_F(DatabaseSearchTest, FindsNotesByAllTheirWordsAndFollowsChanges) {
  uint64_t pie = *db_->put("notes", as_bytes("Apple PIE for the école"));
  uint64_t apple = *db_->put("notes", as_bytes("an apple a day"));
  EXPECT_EQ(hits("pie apple"), (Ids{pie}));
  EXPECT_EQ(hits("apple"), (Ids{pie, apple}));
  EXPECT_EQ(hits("ÉCOLE"), (Ids{pie}));
  EXPECT_EQ(hits("app"), Ids{});
  EXPECT_EQ(hits("the of and"), Ids{});
  EXPECT_EQ(hits(""), Ids{});

  ASSERT_TRUE(db_->update(pie, as_bytes("cherry pie")).ok());
  EXPECT_EQ(hits("apple"), (Ids{apple}));
  EXPECT_EQ(hits("cherry"), (Ids{pie}));
  ASSERT_TRUE(db_->delete_record(apple).ok());
  EXPECT_EQ(hits("apple"), Ids{});
  EXPECT_EQ(hits("day"), Ids{});
}

// A change queues its index update; whatever reads the index next takes the
// whole queue first, however long it grew (here shorter than the queue's
// limit, then past it), so every answer follows every change before it. And
// the index kept up by the changes (puts, updates, deletes, restores, imports,
// with the history records they write) is the one a rebuild at the next
// opening makes from the records.
TEST_F(DatabaseSearchTest, AnswersFollowEveryChangeAndAgreeWithARebuild) {
  const char* const words[] = {"red", "green", "blue", "cyan", "teal", "gold"};
  std::mt19937_64 rng(7);
  std::map<uint64_t, std::string> live;  // id -> its text
  auto words_of = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  for (int changes : {3, 40, 150, 1}) {
    SCOPED_TRACE(changes);
    for (int i = 0; i < changes; ++i) {
      std::string text;
      for (int w = 0, n = 1 + int(rng() % 3); w < n; ++w) text += std::string(w ? " " : "") + words[rng() % std::size(words)];
      const auto target = live.empty() ? live.end() : std::next(live.begin(), long(rng() % live.size()));
      switch (live.empty() ? 0 : rng() % 5) {
        case 0: live[*db_->put("notes", as_bytes(text))] = text; break;
        case 1:
          ASSERT_TRUE(db_->update(target->first, as_bytes(text)).ok());
          target->second = text;
          break;
        case 2: {
          auto versions = db_->history(target->first);
          ASSERT_TRUE(versions.ok());
          if (versions->empty()) break;
          const HistoryEntry& back = (*versions)[rng() % versions->size()];
          ASSERT_TRUE(db_->restore(target->first, back.version).ok());
          target->second = std::string(as_chars(back.payload));
          break;
        }
        case 3: {  // one record replaced (its content kept as history) and one new
          const uint64_t added = db_->meta().next_record_id + 2;
          ASSERT_TRUE(db_->import_records({Record{target->first, "notes", 1, 1000, 1000, false, to_bytes(text)},
                                           Record{added, "notes", 1, 1000, 1000, false, to_bytes(text)}})
                          .ok());
          target->second = text;
          live[added] = text;
          break;
        }
        default: ASSERT_TRUE(db_->delete_record(target->first).ok()); live.erase(target);
      }
    }
    for (const char* w : words) {
      Ids expected;
      for (const auto& [id, text] : live) {
        if (words_of(text).contains(w)) expected.push_back(id);
      }
      EXPECT_EQ(hits(w, "notes"), expected) << w;
    }
    const SearchIndex kept_up = DatabaseTestAccess::index(*db_);
    ASSERT_TRUE(DatabaseTestAccess::rebuild_index(*db_, 1).ok());
    EXPECT_TRUE(kept_up == DatabaseTestAccess::index(*db_));
  }
}

// A history record's text (the words of its entry, "collection" among them)
// is found as soon as it is written, as after a reopening.
TEST_F(DatabaseSearchTest, HistoryTextIsSearchableAsSoonAsItIsWritten) {
  uint64_t note = *db_->put("notes", as_bytes("a collection of stamps"));
  uint64_t other = *db_->put("notes", as_bytes("first draft"));
  ASSERT_TRUE(db_->update(other, as_bytes("second draft")).ok());  // history record id 3
  ASSERT_TRUE(db_->restore(other, 1).ok());                         // history record id 4
  EXPECT_EQ(hits("collection"), (Ids{note, 3, 4}));
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  EXPECT_EQ(hits("collection"), (Ids{note, 3, 4}));
  EXPECT_EQ(hits("stamps"), (Ids{note}));
}

// A search of one collection answers that collection's hits alone, ascending,
// history entries and other collections left out; without it, every hit.
TEST_F(DatabaseSearchTest, ASearchCanBeRestrictedToOneCollection) {
  uint64_t note = *db_->put("notes", as_bytes("a version of the plan"));
  uint64_t other = *db_->put("Notes", as_bytes("another version"));
  ASSERT_TRUE(db_->update(note, as_bytes("the plan, version two")).ok());  // its history entry holds "version" too
  ASSERT_TRUE(db_->flush_cache().ok());
  reopen();
  EXPECT_EQ(hits("version"), (Ids{note, other, 3}));
  EXPECT_EQ(hits("version", "notes"), (Ids{note}));
  EXPECT_EQ(hits("version", "_versions"), (Ids{3}));
  EXPECT_EQ(hits("version", "none"), Ids{});
}

TEST_F(DatabaseSearchTest, TermCountCountsDistinctWordsOfSearchableRecords) {
  EXPECT_EQ(db_->term_count(), 0u);
  uint64_t a = *db_->put("notes", as_bytes("apple"));
  uint64_t b = *db_->put("notes", as_bytes("apple"));
  EXPECT_EQ(db_->term_count(), 1u);
  ASSERT_TRUE(db_->import_records({Record{10, "notes", 1, 0, 0, false, Bytes{'z', 'z', 0xff}}}).ok());
  EXPECT_EQ(db_->term_count(), 1u);  // not UTF-8: never indexed
  EXPECT_EQ(hits("zz"), Ids{});
  ASSERT_TRUE(db_->delete_record(a).ok());
  EXPECT_EQ(db_->term_count(), 1u);
  ASSERT_TRUE(db_->delete_record(b).ok());
  EXPECT_EQ(db_->term_count(), 0u);
}

// Hits are read in runs of nearby pages: dense runs, runs cut by the reading
// limit, lone hits far apart, deleted records, records changed since the
// last reading, and the same answers after a reopen.
TEST_F(DatabaseSearchTest, HitsAtEverySpacingComeBackWhole) {
  std::vector<Record> records;
  Ids every;
  uint64_t id = 1;
  for (uint64_t gap : {1, 1, 1, 2, 3, 4, 5, 6, 9, 40, 63, 64, 65, 1, 1, 200, 2, 1}) {
    for (uint64_t k = 1; k < gap; ++k, ++id) {
      records.push_back(Record{id, "notes", 1, 0, 0, false, to_bytes("filler")});
    }
    records.push_back(Record{id, "notes", 1, 0, 0, false, to_bytes("needle " + std::to_string(id))});
    every.push_back(id++);
  }
  for (uint64_t k = 0; k < 70; ++k, ++id) {  // one long dense run, beyond one reading
    records.push_back(Record{id, "notes", 1, 0, 0, false, to_bytes("needle dense")});
    every.push_back(id);
  }
  ASSERT_TRUE(db_->import_records(records).ok());
  ASSERT_TRUE(db_->flush_cache().ok());
  ASSERT_TRUE(db_->delete_record(every[5]).ok());
  ASSERT_TRUE(db_->update(every[20], as_bytes("needle changed")).ok());
  Ids expected = every;
  expected.erase(expected.begin() + 5);
  for (int round = 0; round < 2; ++round) {
    auto found = db_->search("needle");
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    Ids ids;
    for (const Record& r : *found) {
      ids.push_back(r.id);
      EXPECT_EQ(r, *db_->get(r.id));
    }
    EXPECT_EQ(ids, expected);
    reopen();
  }
}

}  // namespace
}  // namespace ml
