// The carrier against a model of the page: whatever the carrier sends, the
// page must rebuild exactly the value the full reply holds.
#include "ml-desktop/shell/reply_carrier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

  // `ask`: the page asking for piece k of set s, answered with a wire.
  using Ask = std::function<std::string(uint64_t set, size_t index)>;

  Value receive(const std::string& wire, const std::map<uint64_t, Value>& held, const Ask& ask = {}) {
    const Json reply = Json::parse(wire);
    Value value;
    if (reply.contains("parts")) {
      // The head's elements (or characters), then each piece asked for; a
      // piece that does not come leaves no value, and the reply is not kept.
      EXPECT_TRUE(ask) << "pieces sent to a page that did not ask for them";
      const bool array = reply["ok"].is_array();
      std::vector<Json> elements;
      std::u16string text;
      const size_t count = reply["parts"][1];
      bool whole = bool(ask);
      for (size_t k = 0; whole && k < count; ++k) {
        const Json piece = k == 0 ? reply["ok"] : Json::parse(ask(reply["parts"][0], k));
        whole = array ? piece.is_array() : piece.is_string();
        if (whole && array) elements.insert(elements.end(), piece.begin(), piece.end());
        if (whole && !array) text += utf16(piece.get<std::string>());
      }
      if (whole) value = array ? Value(elements) : Value(text);
    } else if (reply.contains("delta")) {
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
          if (!std::holds_alternative<std::monostate>(value)) next[id] = value;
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
  ReplyParts parts{};

  // Sends `value` through the carrier and checks what the page rebuilds.
  // `in_pieces`: the page takes a large reply in pieces, asking for them
  // through `parts` as the window does.
  std::string send(const Json& value, bool in_pieces = false) {
    const std::string wire = wire_of(value);
    const std::map<uint64_t, Value> held = page.kept;
    const std::vector<uint64_t> have = page.have();
    std::string out = carrier.carry(wire, have, generation, in_pieces);
    post_pieces();
    const Value got = page.receive(out, held, [&](uint64_t set, size_t index) { return ask(set, index); });
    EXPECT_TRUE(got == value_of(value)) << "the page rebuilt another value than the reply's";
    return out;
  }

  // What the command thread does after a head: announce it, then each piece.
  void post_pieces() {
    if (const auto head = carrier.pieces_announced()) parts.announce(head->set, head->count, generation);
    while (auto piece = carrier.next_piece()) parts.put(piece->set, piece->index, std::move(piece->wire));
  }

  std::string ask(uint64_t set, size_t index) {
    std::string answer;
    parts.ask(set, index, generation, [&](std::string wire) { answer = std::move(wire); });
    return answer;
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
// changed now and then, pages that take large replies in pieces or not: the
// page always rebuilds the exact value.
TEST(ReplyCarrierTest, RandomRepliesAreAlwaysRebuiltExactly) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    ReplyCarrier::Limits limits;
    limits.min_reply_bytes = 2000;
    limits.max_kept_replies = 3;
    limits.first_piece_bytes = 1024;
    limits.piece_bytes = 8 * 1024;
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
      deltas += is_delta(h.send(value, rng() % 2 == 0));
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

Json big_list(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Json list = Json::array();
  for (uint64_t id = 1; id <= count; ++id) list.push_back(record(id, some_text(rng, 150)));
  return list;
}

// Small pieces, so that a list of a few hundred notes goes in several.
ReplyCarrier::Limits piece_limits() {
  ReplyCarrier::Limits limits;
  limits.first_piece_bytes = 4 * 1024;
  limits.piece_bytes = 48 * 1024;
  limits.max_pieces = 6;
  return limits;
}

// A large whole list goes as a small head and pieces the page asks for; the
// page rebuilds the full value, keeps it, and the next list is a delta
// against it. So does a large string; other replies never go in pieces.
TEST(ReplyCarrierTest, AWholeListOrStringGoesInPiecesThePageRebuildsAndKeeps) {
  Json list = big_list(400, 21);
  Harness h{ReplyCarrier(piece_limits()), Page{}};
  const std::string head = h.send(list, true);
  ASSERT_TRUE(head.starts_with(R"({"parts":[)")) << head.substr(0, 80);
  const Json parsed = Json::parse(head);
  EXPECT_EQ(parsed["parts"][1], 6u);
  EXPECT_LT(parsed["ok"].size(), 20u) << "the head is small";
  EXPECT_GT(parsed["ok"].size(), 0u);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(h.parts.held_sets(), 0u) << "every piece given is forgotten";
  ASSERT_EQ(h.page.kept.size(), 1u);

  list[399]["payload"] = "changed 😀";
  EXPECT_TRUE(is_delta(h.send(list, true)));
  // A large string (the export's text) goes in pieces too, cut where the
  // page copies none of its characters twice; the next one is a delta.
  const std::string text = list.dump();
  const std::string string_head = h.send(Json(text), true);
  ASSERT_TRUE(string_head.starts_with(R"({"parts":[)")) << string_head.substr(0, 80);
  EXPECT_TRUE(Json::parse(string_head)["ok"].is_string());
  EXPECT_EQ(std::get<std::u16string>(h.page.kept.rbegin()->second), utf16(text));
  EXPECT_TRUE(is_delta(h.send(Json(text + " "), true)));
  // Replies too small, or neither arrays nor strings, go as before.
  EXPECT_TRUE(h.send(big_list(20, 3), true).starts_with(R"({"ok":)"));
  Json object = {{"notes", list}};
  EXPECT_TRUE(h.send(object, true).starts_with(R"({"ok":)"));
  // Without the page's word, a large list goes whole.
  h.page.kept.clear();
  EXPECT_TRUE(h.send(list, false).starts_with(R"({"ok":)"));
  // One element larger than the pieces: nothing to cut, whole.
  Harness one{ReplyCarrier(piece_limits()), Page{}};
  EXPECT_TRUE(one.send(Json::array({record(1, std::string(200000, 'y'))}), true).starts_with(R"({"ok":)"));
}

// A piece the page cannot have: the call ends without a value (never a
// partial one), the reply is not kept, and the next list comes whole and right.
TEST(ReplyCarrierTest, APageThatCannotHaveEveryPieceEndsWithoutAValue) {
  const Json list = big_list(400, 22);
  enum class Fault { LockedBetween, AskedTwice, PushedOutByNewerReplies, UnknownSet, PieceOutOfRange };
  for (const Fault fault : {Fault::LockedBetween, Fault::AskedTwice, Fault::PushedOutByNewerReplies,
                            Fault::UnknownSet, Fault::PieceOutOfRange}) {
    SCOPED_TRACE(int(fault));
    Harness h{ReplyCarrier(piece_limits()), Page{}, 1, ReplyParts(2)};
    const std::string head = h.carrier.carry(wire_of(list), {}, h.generation, true);
    ASSERT_TRUE(head.starts_with(R"({"parts":[)"));
    h.post_pieces();
    const uint64_t set = Json::parse(head)["parts"][0];
    uint64_t generation = h.generation;
    switch (fault) {
      case Fault::LockedBetween: generation = ++h.generation; break;
      case Fault::AskedTwice: h.ask(set, 3); break;
      case Fault::PushedOutByNewerReplies:
        h.parts.announce(set + 100, 3, h.generation);
        h.parts.announce(set + 101, 3, h.generation);
        break;
      default: break;
    }
    const Value got = h.page.receive(head, {}, [&](uint64_t s, size_t index) {
      std::string answer;
      if (fault == Fault::UnknownSet) s += 1000;
      if (fault == Fault::PieceOutOfRange && index == 2) index = 6;
      h.parts.ask(s, index, generation, [&](std::string wire) { answer = std::move(wire); });
      return answer;
    });
    EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
    EXPECT_TRUE(h.page.kept.empty()) << "a reply never whole is not kept";
    if (fault == Fault::LockedBetween) {
      EXPECT_EQ(h.parts.held_sets(), 0u) << "pieces of another database are dropped";
    }
    EXPECT_FALSE(is_delta(h.send(list, true)));
  }
}

// The page may ask for a piece before it is made: it gets it once it is, and
// a page still waiting when its pieces are dropped is told so.
TEST(ReplyCarrierTest, APieceAskedForBeforeItIsMadeIsGivenOnceItIs) {
  ReplyParts parts(1);
  parts.announce(7, 3, 1);
  std::vector<std::string> answers;
  const ReplyParts::Answer keep = [&](std::string wire) { answers.push_back(std::move(wire)); };
  parts.ask(7, 2, 1, keep);
  EXPECT_TRUE(answers.empty());
  parts.put(7, 1, "[1]");
  parts.put(7, 2, "[2]");
  EXPECT_EQ(answers, std::vector<std::string>{"[2]"});
  parts.ask(7, 1, 1, keep);
  EXPECT_EQ(answers.back(), "[1]");
  EXPECT_EQ(parts.held_sets(), 0u);
  parts.announce(8, 2, 1);
  parts.ask(8, 1, 1, keep);
  parts.announce(9, 2, 1);  // only one set is held: 8 goes, its waiting page is told
  EXPECT_EQ(Json::parse(answers.back())["error"], std::string(kPartGone));
  parts.put(8, 1, "[late]");
  EXPECT_EQ(answers.size(), 3u) << "a piece of a dropped set goes nowhere";
  // Any reply after a lock drops what is held of the database before it.
  parts.put(9, 1, "[held]");
  parts.keep_only(1);
  EXPECT_EQ(parts.held_sets(), 1u);
  parts.keep_only(2);
  EXPECT_EQ(parts.held_sets(), 0u);
}

TEST(ReplyCarrierTest, PartRequestsAreReadStrictly) {
  const struct {
    const char* body;
    bool ok;
    uint64_t set;
    size_t index;
  } cases[] = {
      {"7 3", true, 7, 3}, {"12 0", true, 12, 0}, {"7", false, 0, 0}, {"7 ", false, 0, 0}, {" 3", false, 0, 0},
      {"7 3 1", false, 0, 0}, {"7  3", false, 0, 0}, {"-7 3", false, 0, 0}, {"7 x", false, 0, 0},
      {"99999999999999999999999 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t set = 0;
    size_t index = 0;
    EXPECT_EQ(parse_part_request(c.body, set, index), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(std::pair(set, index), std::pair(c.set, c.index)) << c.body;
    }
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
