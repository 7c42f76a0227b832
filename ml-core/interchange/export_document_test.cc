// JSON export document: the exact written layout, round trips, and every way
// the strict reader refuses or tolerates a document.
#include "interchange/export_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <optional>

#include "base/base64.h"
#include "base/utf8.h"

namespace ml {
namespace {

// Builds a Record from its seven values, passed in the same order in which the export document
// lists a record's members.
Record make(uint64_t id, std::string collection, uint32_t version, int64_t created, int64_t updated, bool deleted,
            Bytes payload) {
  return Record{id, std::move(collection), version, created, updated, deleted, std::move(payload)};
}

// civil_utc_timestamp clamps its input to the range from 0 to 253402300799, so -1 and INT64_MIN
// both print as the epoch, and 253402300800 and INT64_MAX both print as the last second of year
// 9999. Worked example: 68256 seconds is 18·3600 + 57·60 + 36, which prints as 18:57:36 on the
// first day.
TEST(CivilTimestampTest, FormatsUtcDates) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {INT64_MIN, "1970-01-01T00:00:00Z"},
      {68256, "1970-01-01T18:57:36Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {68255999, "1972-02-29T23:59:59Z"},         // first leap day after the epoch
      {951782400, "2000-02-29T00:00:00Z"},        // leap: divisible by 400
      {951868799, "2000-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {978307199, "2000-12-31T23:59:59Z"},        // day 366 of a leap year
      {1583020799, "2020-02-29T23:59:59Z"},       // leap: divisible by 4
      {4107542399, "2100-02-28T23:59:59Z"},       // not leap: divisible by 100
      {4107542400, "2100-03-01T00:00:00Z"},
      {1709622489, "2024-03-05T07:08:09Z"},
      {9223372036, "2262-04-11T23:47:16Z"},       // the latest the clock's nanoseconds reach
      {253402300799, "9999-12-31T23:59:59Z"},     // the last second four year digits can hold
      {253402300800, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  // Streaming the seconds into the failure message names the input that produced any wrong text.
  for (const auto& c : cases) EXPECT_EQ(civil_utc_timestamp(c.seconds), c.text) << c.seconds;
}

// The first record's payload is valid UTF-8 and goes out as an escaped string. The second record's
// payload starts with 0xFF, which makes it invalid UTF-8, so it takes the {"__binary__": …} object
// form.
TEST(ExportWriteTest, WritesTheExactLayout) {
  const std::vector<Record> records = {
      make(1, "notes", 1, 1700000000000, 1700000001000, false, to_bytes("h\xc3\xa9llo \"q\"\\\n\x01/")),
      make(7, "", 3, -5, 0, true, Bytes{0xFF, 0x00}),
  };
  const char* expected = R"({
  "format": "marrowlark-export",
  "version": 1,
  "exported_at": "2024-03-05T07:08:09Z",
  "records": [
    {
      "id": 1,
      "collection": "notes",
      "version": 1,
      "created_at": 1700000000000,
      "updated_at": 1700000001000,
      "deleted": false,
      "payload": "h)"
                         "\xc3\xa9"
                         R"(llo \"q\"\\\n\u0001/"
    },
    {
      "id": 7,
      "collection": "",
      "version": 3,
      "created_at": -5,
      "updated_at": 0,
      "deleted": true,
      "payload": {
        "__binary__": "/wA="
      }
    }
  ]
})";
  // 1709622489 seconds is the same instant as the exported_at text in the expected layout, a value
  // the timestamp table also checks.
  auto text = write_export_document(records, 1709622489);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, expected);

  // An empty record list leaves empty_ set, so close() writes "]\n}" right after the opening
  // bracket, which yields "[]". The time -1 clamps to the epoch.
  auto empty = write_export_document({}, -1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty,
            "{\n  \"format\": \"marrowlark-export\",\n  \"version\": 1,\n"
            "  \"exported_at\": \"1970-01-01T00:00:00Z\",\n  \"records\": []\n}");
}

// The writer streams the text itself; the JSON library's pretty printer is the
// reference for every byte it escapes or keeps.
TEST(ExportWriteTest, StreamedTextEqualsTheLibrarysPrettyPrint) {
  // Bytes 1 through 127 cover every control character that must be escaped and every printable
  // character that must be kept as it is.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(char(c));
  const std::vector<Record> records = {
      make(1, every_byte, 0, INT64_MIN, INT64_MAX, false, to_bytes(every_byte + "\xe2\x82\xac\xf0\x9f\x98\x80")),
      make(UINT64_MAX, "notes", UINT32_MAX, 0, -1, false, {}),
      make(3, "b\xc3\xa9n", 1, 2, 3, true, Bytes{0x00, 0x80, 0xC0, 0x22}),
  };
  // ordered_json keeps insertion order, so the reference members come out in the same order the
  // writer uses. dump(2) then gives the same two-space layout.
  nlohmann::ordered_json doc = {
      {"format", "marrowlark-export"}, {"version", 1}, {"exported_at", "2024-03-05T07:08:09Z"}};
  doc["records"] = nlohmann::ordered_json::array();
  for (const Record& r : records) {
    // This is the reference's version of the writer's rule. A payload that is valid UTF-8 becomes
    // a string; any other payload becomes an object with one "__binary__" member holding Base64.
    nlohmann::ordered_json payload = is_valid_utf8(r.payload)
                                         ? nlohmann::ordered_json(std::string(as_chars(r.payload)))
                                         : nlohmann::ordered_json{{"__binary__", base64_encode(r.payload)}};
    // UINT64_MAX, UINT32_MAX, INT64_MIN and INT64_MAX make to_chars produce the widest numbers
    // each field can hold.
    doc["records"].push_back({{"id", r.id}, {"collection", r.collection}, {"version", r.version},
                              {"created_at", r.created_at}, {"updated_at", r.updated_at}, {"deleted", r.deleted},
                              {"payload", payload}});
  }
  auto text = write_export_document(records, 1709622489);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  // The whole text must match byte for byte, including the lack of a final line feed, which dump
  // also omits.
  EXPECT_EQ(*text, doc.dump(2));
}

TEST(ExportWriteTest, CollectionThatIsNotUtf8IsAnExportError) {
  // ExportWriter::add checks the collection before writing anything. For text that is not UTF-8,
  // it has the library's strict dump throw, and returns that message as an ExportFormat error.
  auto r = write_export_document({make(1, "\xff", 1, 0, 0, false, {})}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::ExportFormat));
  // library_message removes the "[json.exception.…] " tag, which is why the detail starts directly
  // with the library's own words.
  EXPECT_TRUE(r.error().to_string().starts_with("export format error: invalid UTF-8")) << r.error().to_string();
}

// This covers the extreme integer values, an empty collection and payload, multi-byte UTF-8, and a
// payload that is not UTF-8, through a full write and read.
TEST(ExportRoundTripTest, ReadsBackWhatItWrites) {
  const std::vector<Record> records = {
      make(1, "notes", 1, 1000, 2000, false, to_bytes("plain")),
      make(2, "", 7, -1, INT64_MAX, true, {}),
      make(UINT64_MAX, "\xe6\x97\xa5\xe8\xa8\x98 \xf0\x9f\x93\x9d", UINT32_MAX, INT64_MIN, 0, false,
           to_bytes("\xf0\x9f\x93\x9d \"\\\t")),
      make(4, "bin", 1, 0, 0, false, Bytes{0x80, 0x00, 0xC3, 0x28, 0xFF}),
      // A text that looks like the binary form stays text.
      make(5, "notes", 1, 0, 0, false, to_bytes(R"({"__binary__": "QUJD"})")),
  };
  // The last record is text shaped like the binary form. The writer quotes it as a string, so the
  // reader sees a string event and keeps the Text form.
  auto text = write_export_document(records, 1709622489);
  ASSERT_TRUE(text.ok());
  auto back = read_export_document(*text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, records);

  // With no records, the reader must return an empty vector rather than an error.
  auto none = read_export_document(*write_export_document({}, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A one-record document with the record's members given as raw JSON text.
std::string doc_with_record(const std::string& record) {
  // The reader checks exported_at only for its type, so "x" is accepted.
  return R"({"format":"marrowlark-export","version":1,"exported_at":"x","records":[)" + record + "]}";
}
// This fills in valid values for every member except payload, so any fault a case reports comes
// from the payload alone.
std::string doc_with_payload(const std::string& payload) {
  return doc_with_record(
      R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":)" + payload +
      "}");
}

// Each accepted text must yield records equal to `want`. The third text holds two records, one
// positional and one object, so the loop checks every record.
TEST(ExportReadTest, AcceptsPositionalFormsExtraMembersAndTrailingWhitespace) {
  const Record want = make(3, "c", 2, -4, 5, true, to_bytes("p"));
  // The unknown member "x" appears twice and holds an object with an "id" key. Unknown members get
  // no bit in `seen`, so repeating them is not refused. Their containers are skipped, so the inner
  // "id" is never read.
  const std::string record_obj =
      R"({"x":{"id":"ignored"},"id":3,"collection":"c","version":2,"created_at":-4,"updated_at":5,"deleted":true,)"
      R"("payload":"p","x":[1]})";
  const std::string record_arr = R"([3,"c",2,-4,5,true,"p"])";
  // In the fourth text, the records come before the document's own members and "extra" appears
  // twice. result() checks the members only after the pass, so their order in the text does not
  // matter.
  const std::string texts[] = {
      doc_with_record(record_obj),
      doc_with_record(record_arr),
      R"(["marrowlark-export",1,"2024",[)" + record_arr + "," + record_obj + "]]",
      R"({"extra":{"format":1},"records":[)" + record_arr +
          R"(],"version":1,"exported_at":"","format":"marrowlark-export","extra":null})",
      doc_with_record(record_obj) + " \t\r\n ",
      " \n" + doc_with_record(record_arr),
  };
  // ASSERT_FALSE on empty guards the inner loop, which would otherwise pass trivially if no
  // records were read.
  for (const std::string& t : texts) {
    auto r = read_export_document(t);
    ASSERT_TRUE(r.ok()) << t << "\n" << r.error().to_string();
    ASSERT_FALSE(r->empty());
    for (const Record& got : *r) EXPECT_EQ(got, want) << t;
  }
}

// These cases pin down what base64_decode_lenient accepts through payload_bytes: padding that is
// missing or extra, and an empty string.
TEST(ExportReadTest, ReadsBinaryPayloadsLeniently) {
  // In the last case, the nested "__binary__" inside "more" sits in a skipped container, so
  // binary_members stays at 1 and "note" is ignored.
  const struct {
    const char* payload;
    const char* bytes;
  } cases[] = {
      {R"({"__binary__":"QUJD"})", "ABC"},
      {R"({"__binary__":"QUJD=="})", "ABC"},
      {R"({"__binary__":"QUJD===="})", "ABC"},
      {R"({"__binary__":"QUJDR"})", "ABC"},
      {R"({"__binary__":"QUI"})", "AB"},
      {R"({"__binary__":"QUJ="})", "AB"},  // unused low bits need not be zero
      {R"({"__binary__":""})", ""},
      {R"({"note":1,"__binary__":"QUJD","more":{"__binary__":5}})", "ABC"},
  };
  for (const auto& c : cases) {
    auto r = read_export_document(doc_with_payload(c.payload));
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().to_string();
    EXPECT_EQ(r->at(0).payload, to_bytes(c.bytes)) << c.payload;
  }
}

// Every case must fail as ImportFormat. The table is grouped by the kinds of fault that
// DocumentReader ranks.
TEST(ExportReadTest, RefusesFaultyDocuments) {
  const std::string good_record =
      R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})";
  // Exact: the full detail. Otherwise the detail must contain `part`.
  const struct {
    std::string text;
    std::string part;
    bool exact;
  } cases[] = {
      // Syntax and trailing content.
      {"", "parse error", false},
      {"{", "parse error", false},
      {"nope", "parse error", false},
      {doc_with_record(good_record) + " x", "parse error", false},
      {doc_with_record(good_record) + "\f", "parse error", false},
      {doc_with_record(good_record) + std::string(1, '\0'), "parse error", false},
      {doc_with_record(good_record) + "{}", "parse error", false},
      {"\xEF\xBB\xBF" + doc_with_record(good_record), "byte order mark", false},
      // Structure: missing, repeated, wrongly typed members.
      {R"({"format":"marrowlark-export","version":1,"exported_at":"x"})", "missing field `records`", false},
      {doc_with_record(R"({"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "missing field `id` in records[0]", false},
      {doc_with_record(R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false})"),
       "missing field `payload`", false},
      {R"({"format":"marrowlark-export","format":"marrowlark-export","version":1,"exported_at":"x","records":[]})",
       "duplicate field `format`", false},
      {doc_with_record(R"({"id":1,"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "duplicate field `id` in records[0]", false},
      {doc_with_record(R"({"id":"x","collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "invalid type: string \"x\", expected u64", false},
      {doc_with_record(R"({"id":-1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected u64", false},
      {doc_with_record(R"({"id":1.0,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected u64", false},
      {doc_with_record(R"({"id":18446744073709551616,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected u64", false},
      {doc_with_record(R"({"id":1,"collection":5,"version":1,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected a string", false},
      {doc_with_record(R"({"id":1,"collection":"c","version":4294967296,"created_at":0,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected u32", false},
      {doc_with_record(R"({"id":1,"collection":"c","version":1,"created_at":1e3,"updated_at":0,"deleted":false,"payload":"p"})"),
       "expected i64", false},
      {doc_with_record(R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":9223372036854775808,"deleted":false,"payload":"p"})"),
       "expected i64", false},
      {doc_with_record(R"({"id":1,"collection":"c","version":1,"created_at":0,"updated_at":0,"deleted":0,"payload":"p"})"),
       "expected a boolean", false},
      {R"({"format":5,"version":1,"exported_at":"x","records":[]})", "expected a string", false},
      {R"({"format":"marrowlark-export","version":1,"exported_at":0,"records":[]})", "expected a string", false},
      {R"({"format":"marrowlark-export","version":1,"exported_at":"x","records":{}})", "expected a sequence", false},
      {R"({"format":"marrowlark-export","version":-1,"exported_at":"x","records":[]})", "expected u32", false},
      {doc_with_record("5"), "expected a record object", false},
      {"[1,2]", "invalid length 2, expected 4", false},
      {"\"marrowlark-export\"", "invalid type: string", false},
      {R"([1,1,"x",[]])", "invalid type: integer `1`, expected a string", false},
      {R"(["marrowlark-export",1,"x"])", "invalid length 3, expected 4", false},
      {R"(["marrowlark-export",1,"x",[],5])", "invalid length 5, expected 4", false},
      {doc_with_record(R"([1,"c",1,0,0,false])"), "invalid length 6, expected 7", false},
      // Format and version.
      {R"({"format":"marrowlark-export ","version":1,"exported_at":"x","records":[]})",
       "unexpected format: marrowlark-export ", true},
      {R"({"format":"","version":1,"exported_at":"x","records":[]})", "unexpected format: ", true},
      {R"({"format":"marrowlark-export","version":2,"exported_at":"x","records":[]})",
       "unsupported export version: 2", true},
      {R"({"format":"marrowlark-export","version":0,"exported_at":"x","records":[]})",
       "unsupported export version: 0", true},
      // Payloads.
      {doc_with_payload("5"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload("null"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload(R"(["QUJD"])"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload("{}"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload(R"({"binary":"QUJD"})"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload(R"({"__binary__":5})"), "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload(R"({"__binary__":"QUJD","__binary__":"QUJD"})"),
       "data did not match any variant of untagged enum PayloadValue", true},
      {doc_with_payload(R"({"__binary__":"QU JD"})"), "invalid base64 character: ' '", true},
      {doc_with_payload(R"({"__binary__":"QU=JD"})"), "invalid base64 character: '='", true},
      // Which fault wins when there are several.
      {R"({"format":"x","version":1,"exported_at":"x","records":[5]})", "expected a record object", false},
      {R"({"format":"x","version":2,"exported_at":"x","records":[]})", "unexpected format: x", true},
      {R"({"format":"marrowlark-export","version":2,"exported_at":"x","records":[)" + std::string(R"([1,"c",1,0,0,false,5])") +
           "]}",
       "unsupported export version: 2", true},
      {R"({"format":"marrowlark-export","version":1,"exported_at":"x","records":[)" +
           std::string(R"([1,"c",1,0,0,false,{"__binary__":"Q!"}],[2,"c",1,0,0,false,5])") + "]}",
       "invalid base64 character: '!'", true},
  };
  // Exact cases compare against to_string(), which carries the "import format error: " prefix.
  // Part cases search only detail().
  for (const auto& c : cases) {
    auto r = read_export_document(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::ImportFormat)) << c.text;
    // A form feed after the document is not JSON whitespace, so the strict parse refuses it as
    // trailing content. A trailing NUL is caught by read_export_document's own scan before the
    // parser runs.
    if (c.exact) {
      EXPECT_EQ(r.error().to_string(), "import format error: " + c.part) << c.text;
    } else {
      // The numeric cases separate two kinds of error. A negative id or a u32 overflow is an
      // integer of the wrong range, which gives "invalid value". A float or a string gives
      // "invalid type".
      EXPECT_NE(r.error().detail().find(c.part), std::string::npos) << c.text << "\n" << r.error().to_string();
    }
  }
}

// The reader turns records into Records while it reads on; a fault it meets
// early must not hide a fault of a kind that a whole-document check reports
// first, wherever in the text that one stands.
TEST(ExportReadTest, EarlierKindsOfFaultWinWhereverTheyStand) {
  // Each case pairs a fault that is met early with a fault of a higher-ranked kind that appears
  // later. The exact detail shows which one result() or the pass error returns.
  const std::string head = R"({"format":"marrowlark-export","version":1,"exported_at":"x","records":[)";
  const struct {
    std::string text;
    std::string detail;  // exact
  } cases[] = {
      // A record fault, then a syntax fault or a repeated member further on.
      {head + "5]} x", "parse error"},
      {head + R"(5,[2,"c",1,0,0,false,"p"]],"version":1})", "duplicate field `version`"},
      {head + R"([1,"c",1,0,0,0,"p"],{"id":2,"id":2}]})", "duplicate field `id` in records[1]"},
      // The records before the document's own members, which fail later.
      {R"({"records":[5],"format":5,"version":1,"exported_at":"x"})",
       "invalid type: integer `5`, expected a string (field `format`)"},
      {R"({"records":[5],"format":"marrowlark-export","version":1})", "missing field `exported_at`"},
      {R"({"records":[[1,"c",1,0,0,false,5]],"format":"other","version":1,"exported_at":"x"})",
       "unexpected format: other"},
      // Several record faults: the first record's; a payload fault before a
      // structure fault: the structure fault.
      {head + R"({"collection":"c"},[1,"c",1,0,0,0,"p"]]})", "missing field `id` in records[0]"},
      {head + R"([1,"c",1,0,0,false,5],[2,"c",1,0,0,"no","p"]]})",
       "invalid type: string \"no\", expected a boolean (field `deleted` in records[1])"},
      {head + R"([1,"c",1,0,0,false,5],[2,"c",1,0,0,false,{"__binary__":"!"}]]})",
       "data did not match any variant of untagged enum PayloadValue"},
  };
  // A pass error, such as a syntax fault or a duplicate, is returned before result() runs. So it
  // wins over any record fault that was noted earlier in the pass.
  for (const auto& c : cases) {
    auto r = read_export_document(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Parse error texts come from the library and include positions, so only their start is
    // checked.
    if (c.detail == "parse error") {
      EXPECT_TRUE(r.error().detail().starts_with("parse error")) << c.text << "\n" << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string(), "import format error: " + c.detail) << c.text;
    }
  }
}

// Depth costs the reader nothing but a count; a document deeper than the bound
// is refused with the same message wherever the nesting is, and a hostile
// depth never reaches anything recursive.
TEST(ExportReadTest, NestingIsBoundedAnywhere) {
  // This wraps `inner` in `levels` nested arrays. Each "[" is one more container for open() to
  // count.
  const auto nest = [](size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  // Inside this head, the document object is frame one and the records array is frame two.
  const std::string head = R"({"format":"marrowlark-export","version":1,"exported_at":"x","records":[)";
  const std::string record = R"([1,"c",1,0,0,false,"p"])";
  // open() refuses when the open frames plus the skipped depth already reach MAX_EXPORT_DEPTH, and
  // it does so before pushing.
  const std::string too_deep = "import format error: nesting too deep: more than " +
                               std::to_string(MAX_EXPORT_DEPTH) + " levels";
  // Unknown members may reach the bound: the document object is level 1.
  auto at_bound = read_export_document(head + record + R"(],"extra":)" + nest(MAX_EXPORT_DEPTH - 1, "") + "}");
  // The bound is reached but not exceeded. "extra" sits at frame one, and its 255 arrays bring the
  // count to 256. The last open sees 1 + 254 = 255, which is less than 256, so it is accepted.
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().to_string();
  EXPECT_EQ(at_bound->size(), 1u);

  // Depth is counted in skipped members, in a payload array, in a "__binary__" value, and in bare
  // arrays. In the unclosed input, start_array fails before the parser ever reaches the end of the
  // input.
  const std::string texts[] = {
      head + record + R"(],"extra":)" + nest(MAX_EXPORT_DEPTH, "") + "}",
      head + record + R"(],"extra":)" + nest(100000, "") + "}",
      head + R"([1,"c",1,0,0,false,)" + nest(100000, "") + "]]}",
      head + R"([1,"c",1,0,0,false,{"__binary__":)" + nest(100000, "\"QUJD\"") + "}]]}",
      nest(300000, ""),
      std::string(300000, '['),  // never closed: the depth fault comes before the syntax fault
      [] {
        // Each {"records": opens an object as the member's value. The records member is not an
        // array, so these objects are skipped, but each one still counts toward the depth.
        std::string objects;
        for (int i = 0; i < 100000; ++i) objects += R"({"records":)";
        return objects;
      }(),
  };
  // substr keeps failure output short, since these texts run to hundreds of thousands of bytes.
  for (const std::string& t : texts) {
    auto r = read_export_document(t);
    ASSERT_FALSE(r.ok()) << t.substr(0, 120);
    // The depth message is the same wherever the nesting occurs, because open() checks the depth
    // before it looks at where the value goes.
    EXPECT_EQ(r.error().to_string(), too_deep) << t.substr(0, 120);
  }
}

}  // namespace
}  // namespace ml
