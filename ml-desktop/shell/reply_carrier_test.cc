// The carrier against a model of the page: whatever the carrier sends, the
// page must rebuild exactly the value the full reply holds.
#include "ml-desktop/shell/reply_carrier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <variant>

#include <nlohmann/json.hpp>

namespace ml::desktop::shell {
namespace {

using Json = nlohmann::ordered_json;

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) {
      cp = c & 0x07, len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F, len = 2;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// What the page holds of a value: an array's elements, or a string's code units.
using Value = std::variant<std::monostate, std::vector<Json>, std::u16string, Json>;

Value value_of(const Json& v) {
  if (v.is_array()) return std::vector<Json>(v.begin(), v.end());
  if (v.is_string()) return utf16(v.get<std::string>());
  return v;
}

// The page side of the bridge, as the bridge script does it.
struct Page {
  std::map<uint64_t, Value> kept;

  std::vector<uint64_t> have() const {
    std::vector<uint64_t> ids;
    for (const auto& [id, v] : kept) ids.push_back(id);
    return ids;
  }

  Value receive(const std::string& wire, const std::map<uint64_t, Value>& held) {
    const Json reply = Json::parse(wire);
    Value value;
    if (reply.contains("delta")) {
      const Json& d = reply["delta"];
      const Json& runs = d["runs"];
      const Json& parts = d["parts"];
      const bool array = d["kind"] == "array";
      std::vector<Json> elements;
      std::u16string text;
      size_t next = 0;
      EXPECT_EQ(runs.size() % 3, 0u);
      for (size_t i = 0; i + 2 < runs.size(); i += 3) {
        const uint64_t from = runs[i];
        const size_t start = runs[i + 1];
        const size_t n = runs[i + 2];
        if (from == 0) {
          for (size_t k = 0; k < n; ++k) {
            const Json& part = parts.at(next++);
            if (array) {
              elements.push_back(part);
            } else {
              text += utf16(part.get<std::string>());
            }
          }
          continue;
        }
        auto it = held.find(from);
        EXPECT_NE(it, held.end()) << "a delta against reply " << from << ", which the page did not say it had";
        if (it == held.end()) return {};
        if (array) {
          const auto& base = std::get<std::vector<Json>>(it->second);
          EXPECT_LE(start + n, base.size());
          elements.insert(elements.end(), base.begin() + start, base.begin() + start + n);
        } else {
          const auto& base = std::get<std::u16string>(it->second);
          EXPECT_LE(start + n, base.size());
          text += base.substr(start, n);
        }
      }
      EXPECT_EQ(next, parts.size());
      value = array ? Value(elements) : Value(text);
    } else if (reply.contains("ok")) {
      value = value_of(reply["ok"]);
    }
    if (reply.contains("carry")) {
      const Json& carry = reply["carry"];
      std::map<uint64_t, Value> next;
      for (uint64_t id : carry["keep"]) {
        if (carry.contains("id") && carry["id"] == id) {
          next[id] = value;
        } else if (kept.contains(id)) {
          next[id] = kept.at(id);
        }
      }
      kept = std::move(next);
    }
    return value;
  }
};

std::string wire_of(const Json& value) { return "{\"ok\":" + value.dump() + "}"; }

// Text with what makes carrying hard: escapes, multi-byte and four-byte characters.
std::string some_text(std::mt19937& rng, size_t words) {
  static const char* const pieces[] = {"harbour", "lì", "pè", "the", "note", "—", "😀", "\"q\"", "a\\b",
                                       "line\n", "tab\t", "\x01", "mare", "vento", "𝄞", "end."};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += pieces[rng() % std::size(pieces)];
  }
  return out;
}

Json record(uint64_t id, const std::string& payload) {
  return Json{{"id", id}, {"collection", "notes"}, {"created_at", 1700000000000 + id},
              {"updated_at", 1700000000000 + id}, {"deleted", false}, {"payload", payload}};
}

struct Harness {
  ReplyCarrier carrier;
  Page page;
  uint64_t generation = 1;

  // Sends `value` through the carrier and checks what the page rebuilds.
  std::string send(const Json& value) {
    const std::string wire = wire_of(value);
    const std::map<uint64_t, Value> held = page.kept;
    const std::vector<uint64_t> have = page.have();
    std::string out = carrier.carry(wire, have, generation);
    const Value got = page.receive(out, held);
    EXPECT_TRUE(got == value_of(value)) << "the page rebuilt another value than the reply's";
    return out;
  }
};

bool is_delta(const std::string& out) { return out.starts_with("{\"delta\":"); }

TEST(ReplyCarrierTest, AListAfterASaveGoesAsTheChangedElementOnly) {
  std::mt19937 rng(7);
  Json list = Json::array();
  for (uint64_t id = 1; id <= 300; ++id) list.push_back(record(id, some_text(rng, 150)));
  Harness h;
  const std::string first = h.send(list);
  EXPECT_FALSE(is_delta(first));
  list[150]["payload"] = "changed — 😀";
  const std::string second = h.send(list);
  ASSERT_TRUE(is_delta(second));
  EXPECT_LT(second.size(), 2000u);
  // A search: some notes of the list, in order.
  Json hits = Json::array();
  for (size_t i = 0; i < list.size(); i += 3) hits.push_back(list[i]);
  EXPECT_TRUE(is_delta(h.send(hits)));
  // Back to the list, with a note added and one deleted.
  list.erase(list.begin() + 10);
  list.push_back(record(301, "new"));
  EXPECT_TRUE(is_delta(h.send(list)));
}

TEST(ReplyCarrierTest, AStringGoesAsTheChangedPiecesOnly) {
  std::mt19937 rng(11);
  Json doc{{"format", "export"}, {"exported_at", "2026-12-17T08:00:00Z"}, {"records", Json::array()}};
  for (uint64_t id = 1; id <= 200; ++id) doc["records"].push_back(record(id, some_text(rng, 150)));
  Harness h;
  EXPECT_FALSE(is_delta(h.send(doc.dump())));
  doc["exported_at"] = "2026-12-17T08:00:02Z";
  doc["records"][120]["payload"] = "edited 𝄞 \"quoted\" \\ text";
  const std::string second = h.send(doc.dump());
  ASSERT_TRUE(is_delta(second));
  EXPECT_LT(second.size(), 40000u) << second.substr(0, 300);
}

// Random replies, random edits, pages that forget what they kept, a database
// changed now and then: the page always rebuilds the exact value.
TEST(ReplyCarrierTest, RandomRepliesAreAlwaysRebuiltExactly) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    ReplyCarrier::Limits limits;
    limits.min_reply_bytes = 2000;
    limits.max_kept_replies = 3;
    Harness h{ReplyCarrier(limits), Page{}};
    Json list = Json::array();
    for (uint64_t id = 1; id <= 60; ++id) list.push_back(record(id, some_text(rng, 1 + rng() % 60)));
    size_t deltas = 0;
    for (int step = 0; step < 150; ++step) {
      const size_t i = rng() % list.size();
      switch (rng() % 8) {
        case 0: list[i]["payload"] = some_text(rng, rng() % 40); break;
        case 1: list.push_back(record(1000 + step, some_text(rng, 20))); break;
        case 2: if (list.size() > 5) list.erase(list.begin() + i); break;
        case 3: h.page.kept.clear(); break;  // a page loaded again
        case 4: if (rng() % 4 == 0) ++h.generation; break;
        default: break;
      }
      Json value;
      switch (rng() % 4) {
        case 0: {  // a search's hits
          value = Json::array();
          for (const Json& r : list) if (rng() % 3 == 0) value.push_back(r);
          break;
        }
        case 1: value = Json(list).dump(); break;          // the export text
        case 2: value = Json{{"pages", list.size()}}; break;  // not cut
        default: value = list; break;
      }
      deltas += is_delta(h.send(value));
      ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed << " step " << step;
    }
    EXPECT_GT(deltas, 20u) << "seed " << seed;
  }
}

TEST(ReplyCarrierTest, ADatabaseChangeDropsEverythingKeptOnBothSides) {
  Json list = Json::array();
  for (uint64_t id = 1; id <= 200; ++id) list.push_back(record(id, std::string(600, 'x') + std::to_string(id)));
  Harness h;
  h.send(list);
  ASSERT_EQ(h.page.kept.size(), 1u);
  ++h.generation;  // the database was locked
  const std::string out = h.send(Json(nullptr));
  EXPECT_EQ(out, R"({"ok":null,"carry":{"keep":[]}})");
  EXPECT_EQ(h.carrier.kept_count(), 0u);
  EXPECT_TRUE(h.page.kept.empty());
  // Once the page knows, small replies go as they are.
  EXPECT_EQ(h.send(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(h.carrier.carry(R"({"error":"no database is open"})", {}, h.generation),
            R"({"error":"no database is open"})");
}

TEST(ReplyCarrierTest, WiresAreWrittenInAsciiUnlessMostOfThemIsBeyondIt) {
  const struct {
    std::string text;
    std::string wire;
  } cases[] = {
      {"{\"ok\":\"caffè\"}", "{\"ok\":\"caff\\u00e8\"}"},
      {"{\"ok\":\"a few words of ascii — 😀 \\\" 𝄞\"}",
       "{\"ok\":\"a few words of ascii \\u2014 \\ud83d\\ude00 \\\" \\ud834\\udd1e\"}"},
      {"{\"ok\":\"plain ascii\"}", "{\"ok\":\"plain ascii\"}"},
      {"{\"ok\":\"日本語のノート\"}", "{\"ok\":\"日本語のノート\"}"},  // would grow by half: as it is
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_wire(c.text), c.wire) << c.text;
  // A large reply of notes comes out as pure ASCII that parses to the same value.
  std::mt19937 rng(3);
  Json list = Json::array();
  for (uint64_t id = 1; id <= 100; ++id) list.push_back(record(id, some_text(rng, 150)));
  ReplyCarrier carrier;
  const std::string wire = carrier.carry(wire_of(list), {}, 1);
  EXPECT_TRUE(std::all_of(wire.begin(), wire.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(Json::parse(wire)["ok"], list);
}

// Carrying a large reply gives way when asked: nothing kept changes and the
// reply is carried whole later, as if the attempt had not been made.
TEST(ReplyCarrierTest, ACarryingThatGivesWayChangesNothing) {
  std::mt19937 rng(5);
  for (const bool as_string : {false, true}) {
    Json list = Json::array();
    for (uint64_t id = 1; id <= 800; ++id) list.push_back(record(id, some_text(rng, 150)));
    const Json value = as_string ? Json(list.dump()) : list;
    Harness h;
    h.send(value);
    const auto kept_before = h.page.kept;
    std::string wire = wire_of(value);
    int asked = 0;
    const std::optional<std::string> stopped =
        h.carrier.carry(wire, h.page.have(), h.generation, [&] { return ++asked == 2; });
    EXPECT_FALSE(stopped.has_value());
    EXPECT_EQ(asked, 2) << "asked before the cut was done";
    EXPECT_EQ(wire, wire_of(value)) << "the reply is left as it was";
    EXPECT_EQ(h.carrier.kept_count(), 1u);
    EXPECT_TRUE(is_delta(h.send(value))) << "carried later against what was kept before";
  }
}

TEST(ReplyCarrierTest, KeptIdsAreReadStrictly) {
  const struct {
    const char* list;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"3", {3}}, {"3,17,4", {3, 17, 4}}, {"", {}}, {"3,", {}}, {",3", {}}, {"0", {}}, {"x", {}}, {"3;4", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kept_ids(c.list), c.ids) << c.list;
}

}  // namespace
}  // namespace ml::desktop::shell
