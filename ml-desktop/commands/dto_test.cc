// The answer texts written straight from records must be byte for byte what
// dumping the value tree gives (record_dto into an array, dumped with
// ill-formed UTF-8 replaced): the value-tree path is kept here as the reference.
#include "ml-desktop/commands/dto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ml-desktop/commands/request.h"

namespace ml::desktop {
namespace {

std::string reference_list(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(record_dto(r));
  return dump_compact(out);
}

Record make(uint64_t id, std::string collection, std::string payload, bool deleted = false, int64_t created = 1,
            int64_t updated = 2) {
  Record r;
  r.id = id;
  r.collection = std::move(collection);
  r.created_at = created;
  r.updated_at = updated;
  r.deleted = deleted;
  r.payload = to_bytes(payload);
  return r;
}

// Strings the escaping and the lossy conversion can get wrong.
const std::vector<std::string>& tricky_strings() {
  static const std::vector<std::string> cases = [] {
    std::vector<std::string> v = {
        "",
        "plain words",
        "\"quoted\" and \\back\\slashed\\",
        "\b\f\n\r\t",
        std::string("nul \0 inside", 12),
        "\x7f del and / slash",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",   // 2-, 3- and 4-byte characters
        "\xe2\x80\xa8 line and paragraph \xe2\x80\xa9",  // U+2028, U+2029 stay as they are
        "\xef\xbb\xbf bom, \xef\xbf\xbf noncharacter",
        "\xff",                                        // never valid
        "\x80 lone continuation",
        "\xc0\xaf overlong slash",
        "\xe0\x80\x80 overlong nul",
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80 beyond the last code point",
        "cut at the end \xe2\x82",
        "\xf0\x9f\x98 cut four-byte",
        "\xe2\x82\xe2\x82\xac cut then valid",
        "mixed \x01\xff\"\xc3",
    };
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
    v.push_back(every_control);
    return v;
  }();
  return cases;
}

TEST(RecordListText, MatchesTheValueTreeOnTrickyRecords) {
  EXPECT_EQ(record_list_text({}), reference_list({}));
  std::vector<Record> all;
  uint64_t id = 1;
  for (const std::string& s : tricky_strings()) {
    const std::vector<Record> one = {make(id, "notes", s)};
    EXPECT_EQ(record_list_text(one), reference_list(one)) << "payload case " << id;
    const std::vector<Record> in_collection = {make(id, s, "x", true)};
    EXPECT_EQ(record_list_text(in_collection), reference_list(in_collection)) << "collection case " << id;
    all.push_back(one.front());
    ++id;
  }
  // Extremes of every number, and both flags.
  all.push_back(make(std::numeric_limits<uint64_t>::max(), "n", "a", true, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()));
  all.push_back(make(0, "", "", false, -1, 0));
  EXPECT_EQ(record_list_text(all), reference_list(all));
}

TEST(RecordListText, MatchesTheValueTreeOnRandomRecords) {
  std::mt19937_64 rng(20261216);
  // Bytes weighted towards the ones that matter: escapes, controls, lead and
  // continuation bytes, and the bytes that are never valid.
  const std::string alphabet = std::string("ab \"\\/\n\t\x01\x1f\x7f", 11) + std::string(1, '\0') +
                               "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xc0\xf5\xff\xbf";
  const auto random_bytes = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Record> records;
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      records.push_back(make(rng(), random_bytes(8), random_bytes(64), rng() % 2 == 0,
                             static_cast<int64_t>(rng()), static_cast<int64_t>(rng())));
    }
    ASSERT_EQ(record_list_text(records), reference_list(records)) << "round " << round;
  }
}

std::string reference_history(const std::vector<HistoryEntry>& entries) {
  Json out = Json::array();
  for (const HistoryEntry& e : entries) out.push_back(history_dto(e));
  return dump_compact(out);
}

TEST(HistoryListText, MatchesTheValueTreeOnTrickyEntries) {
  EXPECT_EQ(history_list_text({}), reference_history({}));
  std::vector<HistoryEntry> all;
  uint32_t version = 1;
  for (const std::string& s : tricky_strings()) {
    const HistoryEntry in_payload{9, version, 1700000000000, "notes", to_bytes(s)};
    const HistoryEntry in_collection{9, version, -5, s, {}};
    for (const HistoryEntry& e : {in_payload, in_collection}) {
      EXPECT_EQ(history_list_text({e}), reference_history({e})) << "case " << version;
    }
    all.push_back(in_payload);
    all.push_back(in_collection);
    ++version;
  }
  all.push_back(HistoryEntry{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max(),
                             std::numeric_limits<int64_t>::min(), "", {}});
  all.push_back(HistoryEntry{1, 0, std::numeric_limits<int64_t>::max(), "n", Bytes(5800, 'x')});
  EXPECT_EQ(history_list_text(all), reference_history(all));
}

// The listing as the dispatcher writes it, one record at a time, and the reply
// made in the text's own buffer: the same bytes as the value tree's.
TEST(RecordListText, WrittenOneByOneAndAsAReplyInItsOwnBuffer) {
  std::vector<Record> records;
  uint64_t id = 1;
  for (const std::string& s : tricky_strings()) {
    records.push_back(make(id, s, s, id % 2 == 0));
    ++id;
  }
  // A long note, every byte escaped: one record longer than a block.
  records.push_back(make(id++, "notes", std::string(size_t(1) << 20, '\\')));
  // Enough page-sized notes to span several of the writer's blocks.
  for (int k = 0; k < 200; ++k, ++id) records.push_back(make(id, "notes", std::string(7972, char('a' + k % 26))));
  RecordListWriter writer;
  for (const Record& r : records) writer.add(r);
  const std::string text = std::move(writer).finish();
  EXPECT_EQ(text, reference_list(records));
  EXPECT_EQ(RecordListWriter(100).finish(), "[]");

  Json tree = Json::array();
  for (const Record& r : records) tree.push_back(record_dto(r));
  EXPECT_EQ(reply_line(Answer::from_json_text(text)), reply_line(Answer(tree)));
  // Answers without text, and errors, take the value-tree way as before.
  EXPECT_EQ(reply_line(Answer(Json(nullptr))), "{\"ok\":null}");
  EXPECT_EQ(reply_line(Answer(std::string("no \"database\"\n"))), "{\"error\":\"no \\\"database\\\"\\n\"}");
  Answer moved = Answer::from_json_text("[1]");
  EXPECT_EQ(reply_line(std::move(moved)), "{\"ok\":[1]}");
}

TEST(JsonStringText, MatchesTheValueTreeForValidAndIllFormedText) {
  for (const std::string& s : tricky_strings()) {
    EXPECT_EQ(json_string_text(s), dump_compact(Json(s))) << s;
  }
  // A document-sized text: the export answer is one such string.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "{\n  \"payload\": \"caf\xc3\xa9 \\\"q\\\"\\n\"\n}\t";
  EXPECT_EQ(json_string_text(big), dump_compact(Json(big)));
}

// The writer and the UTF-8 check step over plain text eight bytes at a time:
// every byte value, at every place in and around such a step, must come out
// as the JSON library writes it.
TEST(JsonStringText, EveryByteAtEveryPlaceOfTheWordSteps) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string s(len, 'a');
        s[at] = static_cast<char>(byte);
        ASSERT_EQ(json_string_text(s), dump_compact(Json(s))) << "byte " << byte << " at " << at << " of " << len;
      }
    }
  }
  // A two-byte character split across a step boundary, and a lone lead byte there.
  for (size_t at = 0; at < 17; ++at) {
    std::string ok = std::string(at, 'x') + "\xc3\xa9" + std::string(9, 'y');
    std::string bad = std::string(at, 'x') + "\xc3" + std::string(9, 'y');
    EXPECT_EQ(json_string_text(ok), dump_compact(Json(ok))) << at;
    EXPECT_EQ(json_string_text(bad), dump_compact(Json(bad))) << at;
  }
}

TEST(TextAnswer, SplicedIntoTheReplyAndParsedForCallersThatLookInside) {
  const std::vector<Record> records = {make(7, "notes", "caf\xc3\xa9 \"q\"\n"), make(9, "notes", "\xff")};
  const Answer text = Answer::from_json_text(record_list_text(records));
  Json tree = Json::array();
  for (const Record& r : records) tree.push_back(record_dto(r));
  EXPECT_EQ(reply_line(text), reply_line(Answer(tree)));
  EXPECT_EQ(text.value(), tree);
  EXPECT_EQ((*text)[1]["payload"], "\xef\xbf\xbd");
  EXPECT_EQ(Answer(tree).json_text(), nullptr);
}

}  // namespace
}  // namespace ml::desktop
