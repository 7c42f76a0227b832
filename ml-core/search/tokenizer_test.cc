// Tokenizer behaviour: word characters, lower-casing, length limits, stop words.
#include "search/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ml {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Case {
  std::string text;
  std::vector<std::string> tokens;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << '"' << c.text << '"'; }

class TokenizeTable : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizeTable, YieldsExactTokens) {
  EXPECT_THAT(tokenize(GetParam().text), ElementsAreArray(GetParam().tokens));
}

INSTANTIATE_TEST_SUITE_P(
    Words, TokenizeTable,
    ::testing::Values(
        Case{"Hello, World! hello", {"hello", "world"}},
        // Apostrophes, hyphens and underscores split words; one-byte leftovers vanish.
        Case{"l\u2019uomo e-mail foo_bar", {"bar", "foo", "mail", "uomo"}},
        // Byte order puts "g" before the two-byte "è"; "più" is a stop word.
        Case{"Più è già", {"già", "è"}},
        Case{"ÉCOLE", {"école"}},
        Case{"école", {"école"}},
        Case{"2024 a1 7", {"2024", "a1"}},
        Case{"x è", {"è"}},
        Case{"the of and THE Più", {}},
        Case{"", {}},
        Case{" ,;!? \t\n", {}},
        Case{"foo\tbar\nbaz\x01qux", {"bar", "baz", "foo", "qux"}},
        Case{"dog\U0001F415cat c++ \u20acuro", {"cat", "dog", "uro"}},
        Case{"b a b ab AB aB", {"ab"}}));

INSTANTIATE_TEST_SUITE_P(
    Unicode, TokenizeTable,
    ::testing::Values(
        // One code point at a time: no final-sigma form, whatever the position.
        Case{"Σ", {"σ"}},
        Case{"ΟΔΟΣ", {"οδοσ"}},
        // Full mapping, root locale: dotted capital I grows to two code points.
        Case{"İ", {"i\u0307"}},
        Case{"İSTANBUL", {"i\u0307stanbul"}},
        // Other scripts' digits (Nd), letter numbers (Nl, lower-cased too) and
        // other numbers (No) are word characters.
        Case{"\u0663\u0664", {"\u0663\u0664"}},
        Case{"\u216B", {"\u217B"}},
        Case{"x\u00B2", {"x\u00B2"}},
        Case{"\u0433\u043E\u0440\u043E\u0434 \u0413\u041E\u0420\u041E\u0414", {"\u0433\u043E\u0440\u043E\u0434"}},
        Case{"\u6771\u4eac\u3001\u5927\u962a", {"\u5927\u962a", "\u6771\u4eac"}},
        // Supplementary-plane capitals lower-case across four-byte sequences.
        Case{"\U00010400\U00010401", {"\U00010428\U00010429"}}));

INSTANTIATE_TEST_SUITE_P(
    Lengths, TokenizeTable,
    ::testing::Values(
        Case{std::string(70, 'q'), {std::string(64, 'q')}},
        Case{std::string(70, 'Q'), {std::string(64, 'q')}},
        Case{std::string(64, 'q'), {std::string(64, 'q')}},
        // Same first 64 bytes, same token.
        Case{std::string(64, 'q') + "r " + std::string(64, 'q') + "s", {std::string(64, 'q')}},
        // "é" would occupy bytes 64 and 65: the cut falls before it.
        Case{std::string(63, 'q') + "é", {std::string(63, 'q')}},
        Case{std::string(62, 'q') + "é", {std::string(62, 'q') + "é"}},
        Case{std::string(62, 'q') + "éé", {std::string(62, 'q') + "é"}},
        // The cut goes between the two code points that "İ" becomes, and a
        // later one-byte character cannot slip in after it.
        Case{std::string(63, 'q') + "İab", {std::string(63, 'q') + "i"}}));

TEST(StopWords, ListIsCompleteAndDistinct) {
  const auto words = stop_words();
  EXPECT_EQ(words.size(), 142u);
  EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), 142u);
  EXPECT_NE(std::find(words.begin(), words.end(), "più"), words.end());
  for (std::string_view w : words) EXPECT_TRUE(is_stop_word(w)) << w;
}

TEST(StopWords, MatchWholeLowerCasedTokensOnly) {
  EXPECT_FALSE(is_stop_word("piu"));
  EXPECT_FALSE(is_stop_word("qualcosas"));
  EXPECT_FALSE(is_stop_word("th"));
  EXPECT_FALSE(is_stop_word("The"));
  EXPECT_FALSE(is_stop_word(""));
  EXPECT_THAT(tokenize("Qualcosa NESSUNO Their theirs"), ElementsAreArray({"theirs"}));
}

TEST(ScanTokens, SameTokensAsTokenizeBeforeSortingAndDedup) {
  struct Collect final : TokenSink {
    std::vector<std::string> seen;
    void token(std::string_view t) override { seen.emplace_back(t); }
  } sink;
  const std::string text = "Zeta alpha, ZETA beta the İx " + std::string(80, 'k');
  scan_tokens(text, sink);
  const std::vector<std::string> in_text_order = {"zeta", "alpha", "zeta", "beta", "i\u0307x",
                                                  std::string(64, 'k')};
  EXPECT_EQ(sink.seen, in_text_order);
  std::sort(sink.seen.begin(), sink.seen.end());
  sink.seen.erase(std::unique(sink.seen.begin(), sink.seen.end()), sink.seen.end());
  EXPECT_EQ(tokenize(text), sink.seen);
}

// Tokens are kept once as they are met: long texts of repeats, and enough
// distinct words to grow the table many times, against a plain model.
TEST(TokenList, RepeatsAreKeptOnceAtAnyLength) {
  std::string repeats;
  for (int i = 0; i < 100000; ++i) repeats += "Zeta alpha, ZETA beta the ";
  EXPECT_THAT(tokenize(repeats), ElementsAreArray({"alpha", "beta", "zeta"}));

  std::mt19937_64 rng(42);
  std::string text;
  std::set<std::string> model;
  for (int i = 0; i < 60000; ++i) {
    const std::string word = "w" + std::to_string(rng() % 20000);
    text += word + (i % 7 == 0 ? ", " : " ");
    model.insert(word);
  }
  EXPECT_EQ(tokenize(text), std::vector<std::string>(model.begin(), model.end()));
}

}  // namespace
}  // namespace ml
