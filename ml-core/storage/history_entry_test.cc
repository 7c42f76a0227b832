// History entry text: exact bytes when writing, rule-by-rule leniency when reading.
#include "storage/history_entry.h"

#include <gtest/gtest.h>

#include <optional>

namespace ml {
namespace {

// Pins the exact bytes of the writer's form. The length checks the estimate in stage_history: with
// an empty payload this entry's text is 97 bytes, and Base64 of the 2-byte "hi" adds 4 * ((2 + 2)
// / 3) = 4, which gives 101.
TEST(HistoryEntryTest, WritesTheCompactTextByteForByte) {
  HistoryEntry e;
  e.record_id = 5;
  e.version = 1;
  e.created_at = 1700000000000;
  e.original_collection = "notes";
  e.payload = to_bytes("hi");
  const std::string text = encode_history_entry(e);
  EXPECT_EQ(text,
            R"({"created_at":1700000000000,"original_collection":"notes","payload":"aGk=","record_id":5,"version":1})");
  // Base64 text never needs escaping, so the encoded length with an empty payload plus the Base64
  // length must match the real size exactly; stage_history relies on this to decide whether an
  // entry fits one page.
  EXPECT_EQ(text.size(), 101u);
}

TEST(HistoryEntryTest, EscapesOnlyWhatJsonRequires) {
  HistoryEntry e;
  e.created_at = -1;
  e.record_id = UINT64_MAX;
  e.version = UINT32_MAX;
  // The explicit length of 19 covers every byte of the literal: 14 single bytes, then a 2-byte and
  // a 3-byte UTF-8 sequence.
  e.original_collection = std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe2\x82\xac", 19);
  const std::string text = encode_history_entry(e);
  EXPECT_EQ(text,
            "{\"created_at\":-1,\"original_collection\":\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f "
            "\xc3\xa9\xe2\x82\xac\",\"payload\":\"\",\"record_id\":18446744073709551615,\"version\":4294967295}");
  // The reader must undo every escape and keep -1 and both maximum ids, so the whole entry
  // compares equal.
  auto back = decode_history_entry(as_bytes(text));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

// Base64 carries bytes that are not text, such as 0x00, 0xFF and a lone 0x80, through unchanged.
TEST(HistoryEntryTest, RoundTripsBinaryPayloads) {
  HistoryEntry e{42, 7, 1000, "", Bytes{0x00, 0xFF, 0xFE, 0x80, 0x41}};
  auto back = decode_history_entry(as_bytes(encode_history_entry(e)));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

// The members a lenient read should yield; the payload is checked by the other tests.
struct Expect {
  uint64_t record_id;
  uint32_t version;
  int64_t created_at;
  const char* collection;
};

TEST(HistoryEntryTest, ReadsMembersLeniently) {
  const struct {
    const char* text;
    Expect want;
  } cases[] = {
      {R"( { "version" : 2 , "payload":"aGk=", "record_id": 9, "extra": [1, {"x": null}] } )", {9, 2, 0, ""}},
      {R"({"record_id":1,"version":4294967297,"payload":""})", {1, 1, 0, ""}},
      {R"({"record_id":18446744073709551615,"version":0,"payload":""})", {UINT64_MAX, 0, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":1.5})", {1, 1, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":-5000})", {1, 1, -5000, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":9223372036854775807})", {1, 1, INT64_MAX, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":9223372036854775808})", {1, 1, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":"5"})", {1, 1, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","created_at":1e3})", {1, 1, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","original_collection":5})", {1, 1, 0, ""}},
      {R"({"record_id":1,"version":1,"payload":"","original_collection":"a\u00e9"})", {1, 1, 0, "a\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    auto r = decode_history_entry(as_bytes(c.text));
    // ASSERT stops at the first case that fails and prints its text.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->record_id, c.want.record_id) << c.text;
    EXPECT_EQ(r->version, c.want.version) << c.text;
    EXPECT_EQ(r->created_at, c.want.created_at) << c.text;
    EXPECT_EQ(r->original_collection, c.want.collection) << c.text;
  }
}

// Signs, fractions, exponents, quoted numbers and values past 2^64 - 1 all count as a missing id,
// while Base64 that is short, has stray bits or contains a space fails with free wording. Trailing
// text, a byte order mark and a NUL byte are refused too.
TEST(HistoryEntryTest, RefusesUnusableEntries) {
  // nullopt: an error whose wording is free (parse or Base64 failure).
  const struct {
    std::string text;
    // nullopt means only failure is checked, not the kind or the wording.
    std::optional<std::string> message;
  } cases[] = {
      {"[]", "missing record_id"},
      {R"("record_id")", "missing record_id"},
      {R"({"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":-1,"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":-0,"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":5.0,"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":1e3,"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":18446744073709551616,"version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":"5","version":1,"payload":""})", "missing record_id"},
      {R"({"record_id":5,"payload":""})", "missing version"},
      {R"({"record_id":5,"version":-1,"payload":""})", "missing version"},
      {R"({"record_id":5,"version":1})", "missing payload"},
      {R"({"record_id":5,"version":1,"payload":null})", "missing payload"},
      {R"({"record_id":5,"version":1,"payload":["aGk="]})", "missing payload"},
      {R"({"record_id":5,"version":1,"payload":"aGk"})", std::nullopt},
      {R"({"record_id":5,"version":1,"payload":"aGl="})", std::nullopt},
      {R"({"record_id":5,"version":1,"payload":"aG k="})", std::nullopt},
      {R"({"record_id":5,"version":1,"payload":""} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"record_id\":5,\"version\":1,\"payload\":\"\"}", std::nullopt},
      {"", std::nullopt},
      {"{\"record_id\":5,", std::nullopt},
      // The parser underneath stops at a NUL byte; what follows must still count.
      {std::string(R"({"record_id":5,"version":1,"payload":""})") + '\0' + "x", std::nullopt},
      // A stored entry is untrusted input: nesting of any depth is read, and
      // let go, without recursion.
      {std::string(100'000, '[') + std::string(100'000, ']'), "missing record_id"},
      {R"({"record_id":5,"version":1,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "missing payload"},
  };
  // Each case must fail; a case with a message must also match the error's kind and its full text.
  for (const auto& c : cases) {
    auto r = decode_history_entry(as_bytes(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    if (c.message) {
      // to_string prefixes "serialization error: " to the message given to invalid_data.
      EXPECT_TRUE(r.error().is(ErrorKind::Serialization)) << c.text;
      EXPECT_EQ(r.error().to_string(), "serialization error: " + *c.message) << c.text;
    }
  }
}

// The key read by the single scan must be exactly what the full decoder says:
// present for the writer's texts and every other readable one, absent for
// every text the decoder refuses.
TEST(HistoryEntryKeyTest, AgreesWithTheFullDecoder) {
  // Texts in the writer's exact form take the fast scan; any text that differs by one byte (-0, a
  // leading zero, a space after the closing brace, a non-canonical padding) must fall through to
  // the decoder or be refused by both.
  std::vector<std::string> texts = {
      encode_history_entry({5, 1, 1700000000000, "notes", to_bytes("hi")}),
      encode_history_entry({UINT64_MAX, UINT32_MAX, INT64_MIN, "n\"o\\t\x01e\xc3\xa9s", Bytes{0, 1, 2}}),
      encode_history_entry({0, 0, 0, "", {}}),
      R"({"created_at":1,"original_collection":"notes","payload":"aGk=","record_id":5,"version":4294967297})",
      R"({"created_at":-0,"original_collection":"x","payload":"aGk=","record_id":5,"version":1})",
      R"({"created_at":1e3,"original_collection":"x","payload":"aGk=","record_id":5,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aGk=","record_id":05,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aGk=","record_id":18446744073709551616,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aGl=","record_id":5,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aGk","record_id":5,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aG==","record_id":5,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"a===","record_id":5,"version":1})",
      R"({"created_at":1,"original_collection":"x","payload":"aGk=","record_id":5,"version":1} )",
      R"({"created_at":1,"original_collection":"x","payload":"aGk=","record_id":5,"version":1}x)",
      R"({"created_at":1,"original_collection":"x","payload":"aGk=","record_id":-5,"version":1})",
      "{\"created_at\":1,\"original_collection\":\"\xff\",\"payload\":\"\",\"record_id\":5,\"version\":1}",
      "{\"created_at\":1,\"original_collection\":\"\t\",\"payload\":\"\",\"record_id\":5,\"version\":1}",
      R"({"record_id":5,"version":1,"payload":"aGk="})",
      R"({"version":1,"payload":"aGk="})",
  };
  // The scan steps over string bodies eight bytes at a time: payloads of every
  // length around a step, and a collection with an escape, a control byte or
  // a quote at every place of a 19-byte body.
  for (size_t n = 0; n <= 20; ++n)
    texts.push_back(encode_history_entry({7, 2, 3, "notes", Bytes(n, uint8_t(n))}));
  // Each of the five inserts leaves the fast form. The two escapes still decode, so the decoder
  // must supply the key, while the raw tab and 0x1F make the JSON invalid, so both must refuse.
  for (std::string bad : {"\\\\", "\\\"", "\t", "\x1f", "\\u0041"}) {
    // Positions 0 through 19 put the insert at the very start, at the very end and across every
    // 8-byte step of the body.
    for (size_t at = 0; at <= 19; ++at) {
      std::string collection(19, 'c');
      collection.insert(at, bad);
      texts.push_back(R"({"created_at":1,"original_collection":")" + collection +
                      R"(","payload":"aGk=","record_id":5,"version":1})");
    }
  }
  // The total is the fixed texts, plus 21 payload lengths, plus 5 * 20 = 100 collection variants.
  for (const std::string& text : texts) {
    auto decoded = decode_history_entry(as_bytes(text));
    auto key = history_entry_key(as_bytes(text));
    // A key exists exactly when the decoder accepts the text, whichever path produced it.
    ASSERT_EQ(key.has_value(), decoded.ok()) << text;
    if (key) {
      // The values must match as well, including a version already cut to 32 bits.
      EXPECT_EQ(*key, (HistoryKey{decoded->record_id, decoded->version})) << text;
    }
  }
}

}  // namespace
}  // namespace ml
