// SearchIndex behaviour: keyed digests, posting-list invariants, conjunctive
// queries with the result cap, and rebuilds matching incremental indexing.
#include "search/search_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/kdf.h"
#include "search/tokenizer.h"
#include "testing/reference_hmac.h"

namespace ml {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

SecretKey test_master(uint8_t fill = 0x42) {
  uint8_t bytes[SecretKey::kSize];
  std::fill(std::begin(bytes), std::end(bytes), fill);
  return SecretKey(bytes);
}

class SearchIndexTest : public ::testing::Test {
 protected:
  void add(uint64_t id, std::string_view text) { index_.index_record(master_, id, as_bytes(text)); }
  std::vector<uint64_t> query(std::string_view q) const { return index_.query_ids(master_, q); }

  SecretKey master_ = test_master();
  SearchIndex index_;
};

TEST(TermDigest, IsTruncatedHmacSha256OfTheToken) {
  const SecretKey key = index_key(test_master());
  // Lengths around the SHA-256 block and padding boundaries.
  for (size_t len : {0, 1, 2, 31, 55, 56, 63, 64, 65, 119, 120, 200}) {
    std::string token(len, 'x');
    for (size_t i = 0; i < len; ++i) token[i] = char('a' + i % 26);
    const auto mac = testing::reference_hmac_sha256(key.view(), as_bytes(token));
    const TermDigest d = term_digest(key, token);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), mac.begin())) << "length " << len;
  }
  EXPECT_NE(term_digest(key, "apple"), term_digest(index_key(test_master(0x43)), "apple"));
}

TEST_F(SearchIndexTest, SharedWordIsOneTermUntilTheLastHolderGoes) {
  add(1, "apple banana");
  add(2, "Apple cherry apple");
  EXPECT_EQ(index_.term_count(), 3u);
  EXPECT_THAT(query("apple"), ElementsAre(1, 2));

  index_.unindex_record(1);
  EXPECT_EQ(index_.term_count(), 2u);
  EXPECT_THAT(query("apple"), ElementsAre(2));
  EXPECT_THAT(query("banana"), IsEmpty());

  index_.unindex_record(2);
  index_.unindex_record(7);  // never indexed: no effect
  EXPECT_EQ(index_.term_count(), 0u);
  EXPECT_THAT(query("apple"), IsEmpty());
}

TEST_F(SearchIndexTest, PostingListsStayAscendingWithoutDuplicates) {
  for (uint64_t id : {50, 10, 30, 10, 40, 20, 30}) add(id, "word");
  EXPECT_THAT(query("word"), ElementsAre(10, 20, 30, 40, 50));
  index_.unindex_record(30);
  EXPECT_THAT(query("word"), ElementsAre(10, 20, 40, 50));
}

TEST_F(SearchIndexTest, InvalidUtf8PayloadIsSkippedSilently) {
  for (std::string bad : {"apple \x80", "apple \xC0\xAF", "apple \xED\xA0\x80", "apple \xF4\x90\x80\x80",
                          "apple \xE2\x82", "apple \xFF"}) {
    add(1, bad);
  }
  EXPECT_EQ(index_.term_count(), 0u);
  add(2, "apple \xF0\x9F\x8D\x8E \xE2\x82\xAC");
  EXPECT_THAT(query("apple"), ElementsAre(2));
}

TEST_F(SearchIndexTest, QueriesAreConjunctiveWholeWordAndCaseBlind) {
  add(1, "Apple pie, grandma's recipe");
  add(2, "pie crust only");
  add(3, "apple juice");
  add(4, "PIE and APPLE");
  add(5, "L'ÉCOLE est fermée");
  add(6, "une école");

  struct Q {
    std::string text;
    std::vector<uint64_t> ids;
  };
  const std::vector<Q> cases = {
      {"apple pie", {1, 4}},
      {"PIE Apple apple", {1, 4}},
      {"apple", {1, 3, 4}},
      {"app", {}},          // no prefix matching
      {"apple zebra", {}},  // one absent word empties the result
      {"école", {5, 6}},
      {"ÉCOLE", {5, 6}},
      {"the of and", {}},  // only stop words: nothing, not everything
      {"a , ;", {}},
      {"", {}},
  };
  for (const Q& q : cases) EXPECT_THAT(query(q.text), ElementsAreArray(q.ids)) << q.text;

  // Digests are keyed: another master key finds nothing.
  EXPECT_THAT(index_.query_ids(test_master(0x43), "apple"), IsEmpty());
}

TEST_F(SearchIndexTest, RepeatedQueryWordsCountOnce) {
  add(1, "apple pie");
  add(2, "apple juice");
  add(3, "pie crust");
  const auto repeat = [](const std::string& words, size_t times) {
    std::string q;
    for (size_t i = 0; i < times; ++i) q += words;
    return q;
  };
  struct Q {
    std::string text;
    std::vector<uint64_t> ids;
  };
  const std::vector<Q> cases = {
      {repeat("apple ", 200000), {1, 2}},
      {repeat("Apple, PIE; apple pie ", 50000), {1}},
      {repeat("juice crust ", 50000), {}},                // each word found, no record holds both
      {repeat("apple ", 100000) + "zebra", {}},           // one absent word among many repeats
      {"zebra " + repeat("apple pie ", 100000), {}},
  };
  for (const Q& q : cases) EXPECT_THAT(query(q.text), ElementsAreArray(q.ids)) << q.text.substr(0, 40);
}

TEST_F(SearchIndexTest, LongWordsMatchOnTheirFirst64Bytes) {
  const std::string word(70, 'w');
  add(1, "x " + word + " y");
  EXPECT_THAT(query(word), ElementsAre(1));
  EXPECT_THAT(query(std::string(64, 'w') + "zz"), ElementsAre(1));
  EXPECT_THAT(query(std::string(63, 'w')), IsEmpty());
}

TEST_F(SearchIndexTest, EmptyIndexAnswersNothing) { EXPECT_THAT(query("anything"), IsEmpty()); }

TEST_F(SearchIndexTest, ResultsAreCappedToTheSmallestIds) {
  const uint64_t n = MAX_QUERY_RESULTS + 57;
  // Descending ids exercise insertion in the middle of the lists.
  for (uint64_t id = n; id >= 1; --id) add(id, "common word");
  std::vector<uint64_t> first(MAX_QUERY_RESULTS);
  for (size_t i = 0; i < first.size(); ++i) first[i] = i + 1;
  EXPECT_EQ(query("common"), first);
  EXPECT_EQ(query("word COMMON"), first);

  // Restricted to some ids (a collection), the cap counts those alone: the
  // last ids still come back, and a restriction wider than the cap is cut to it.
  std::set<uint64_t> every;
  for (uint64_t id = 1; id <= n; ++id) every.insert(id);
  const struct {
    std::set<uint64_t> within;
    std::vector<uint64_t> expected;
  } cases[] = {
      {{3, n - 1, n, n + 1}, {3, n - 1, n}},
      {every, first},
      {{}, {}},
  };
  for (const auto& c : cases) {
    for (const char* q : {"common", "word COMMON"}) {
      EXPECT_EQ(index_.query_ids(master_, q, &c.within), c.expected) << q << ", " << c.within.size() << " ids";
    }
  }
}

TEST_F(SearchIndexTest, RareWordIntersectsWithAVeryCommonOne) {
  // The rare list is far shorter than the common one: walks and skips must agree.
  for (uint64_t id = 1; id <= 3000; ++id) add(id, "common");
  for (uint64_t id : {1, 7, 1500, 2999, 3000, 3001, 5000}) add(id, "rare");
  EXPECT_THAT(query("common rare"), ElementsAre(1, 7, 1500, 2999, 3000));
  EXPECT_THAT(query("rare common"), ElementsAre(1, 7, 1500, 2999, 3000));
}

TEST_F(SearchIndexTest, RebuildReplacesTheIndexWithTheRecordsItIsGiven) {
  add(99, "stale words");
  {
    SearchIndex::Rebuild pass(index_, master_);
    pass.add(1, as_bytes("fresh words"));
    pass.add(2, as_bytes("\xC3"));  // not UTF-8: skipped
  }
  EXPECT_THAT(query("stale"), IsEmpty());
  EXPECT_THAT(query("words"), ElementsAre(1));
  EXPECT_EQ(index_.term_count(), 2u);
}

// Random notes and edits checked against a plain model of which record holds
// which token; the same records rebuilt in one pass must give the same index.
TEST(SearchIndexModel, AgreesWithModelAndRebuildMatchesIncrementalIndexing) {
  const std::vector<std::string> vocabulary = {
      "apple", "Pear", "plum", "kiwi", "FIG", "lime", "date", "città", "perché", "Ωmega",
      "İnci",  "x",    "the",  "più",  "zz",  "2024", "q7",   "sun",   "moon",   std::string(66, 'L')};
  std::mt19937_64 rng(20240611);
  const auto pick = [&](size_t n) { return size_t(rng() % n); };
  const auto random_note = [&] {
    std::string note;
    const size_t words = 1 + pick(12);
    for (size_t i = 0; i < words; ++i) note += vocabulary[pick(vocabulary.size())] + (pick(3) ? " " : ", ");
    return note;
  };

  const SecretKey master = test_master();
  SearchIndex incremental;
  std::map<uint64_t, std::string> live;
  for (int step = 0; step < 600; ++step) {
    const uint64_t id = 1 + pick(150);
    if (pick(4) == 0) {
      incremental.unindex_record(id);
      live.erase(id);
    } else {
      const std::string note = random_note();
      incremental.unindex_record(id);
      incremental.index_record(master, id, as_bytes(note));
      live[id] = note;
    }
  }

  std::map<std::string, std::set<uint64_t>> holders;
  for (const auto& [id, note] : live) {
    for (const std::string& t : tokenize(note)) holders[t].insert(id);
  }
  EXPECT_EQ(incremental.term_count(), holders.size());
  for (int i = 0; i < 300; ++i) {
    std::string q;
    const size_t words = 1 + pick(3);
    for (size_t w = 0; w < words; ++w) q += vocabulary[pick(vocabulary.size())] + " ";
    const auto tokens = tokenize(q);
    std::vector<uint64_t> expected;
    if (!tokens.empty()) {
      for (const auto& entry : live) {
        const uint64_t id = entry.first;
        if (std::all_of(tokens.begin(), tokens.end(),
                        [&](const std::string& t) { return holders[t].count(id) > 0; })) {
          expected.push_back(id);
        }
      }
    }
    EXPECT_EQ(incremental.query_ids(master, q), expected) << q;
  }

  SearchIndex rebuilt;
  {
    SearchIndex::Rebuild pass(rebuilt, master);
    for (const auto& [id, note] : live) pass.add(id, as_bytes(note));
  }
  EXPECT_TRUE(rebuilt == incremental);
}

// Enough records for the rebuild's end to build the two maps on two threads,
// added with add() and as Parts from several Words merged in order: both give
// what indexing the records one by one gives.
TEST(SearchIndexRebuild, LargePassAndMergedPartsMatchIncrementalIndexing) {
  const SecretKey master = test_master();
  std::mt19937_64 rng(7);
  std::vector<std::string> notes(6000);
  SearchIndex incremental;
  for (size_t i = 0; i < notes.size(); ++i) {
    for (int w = 0; w < 6; ++w) notes[i] += "w" + std::to_string(rng() % 3000) + " ";
    incremental.index_record(master, i + 1, as_bytes(notes[i]));
  }

  SearchIndex one_pass;
  {
    SearchIndex::Rebuild pass(one_pass, master);
    for (size_t i = 0; i < notes.size(); ++i) pass.add(i + 1, as_bytes(notes[i]));
  }
  EXPECT_TRUE(one_pass == incremental);

  SearchIndex merged;
  {
    SearchIndex::Rebuild pass(merged, master);
    std::vector<SearchIndex::Rebuild::WordsPtr> words;
    for (int t = 0; t < 3; ++t) words.push_back(pass.words());
    // Runs of 100 records, each given to one of the Words in turn; merged in order.
    std::vector<SearchIndex::Rebuild::Part> parts(notes.size() / 100);
    for (size_t i = 0; i < notes.size(); ++i) {
      const size_t run = i / 100;
      SearchIndex::Rebuild::add(*words[run % 3], parts[run], i + 1, as_bytes(notes[i]));
    }
    for (auto& part : parts) pass.merge(std::move(part));
  }
  EXPECT_TRUE(merged == incremental);
  EXPECT_EQ(merged.term_count(), incremental.term_count());
}

}  // namespace
}  // namespace ml
