// The request path shared by the CLI's --stdio lines and the window's bridge:
// request texts in, wire replies out, secrets wiped from the parsed copy.
#include "ml-desktop/commands/request.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <random>

#include "ml-desktop/commands/command_test_fixture.h"

namespace ml::desktop {
namespace {

class RequestTest : public testing::CommandTest {
 protected:
  std::string serve(const std::string& text) { return reply_line(answer_request(state, env, text)); }
};

TEST_F(RequestTest, RequestTextsBecomeOneReplyEach) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"cmd": "page_count"})", R"({"error":"no database is open"})"},
      {R"({"cmd": "close_db", "args": null})", R"({"ok":null})"},
      {R"({"op": "ignored", "cmd": "close_db", "args": {}})", R"({"ok":null})"},
      {R"({"cmd": "nope"})", R"({"error":"command nope not found"})"},
      {R"({"cmd": 7})", R"({"error":"invalid request: expected a string member \"cmd\""})"},
      {R"({"args": {}})", R"({"error":"invalid request: expected a string member \"cmd\""})"},
      {R"(["close_db"])", R"({"error":"invalid request: expected a JSON object"})"},
      {"", R"({"error":"invalid request: syntax error at byte 0: unexpected end of input; expected '[', '{', or a literal"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(c.request), c.reply) << c.request;
}

std::string nested(size_t levels, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  s.reserve(levels * (open.size() + close.size()));
  for (size_t i = 0; i < levels; ++i) s += open;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Lines a hostile or careless caller sends. Each is answered with one fixed
// message that quotes nothing of the line ("hunter2" stands for a secret), and
// the process is still there to answer the next one.
TEST_F(RequestTest, HostileLinesAreRefusedWithoutEchoOrCrash) {
  const std::string too_deep = R"({"error":"invalid request: nesting too deep"})";
  const std::string refused_args =
      R"({"error":"invalid args for command `page_count`: expected a map of named arguments, got a sequence"})";
  auto with_args = [](const std::string& args) { return R"({"cmd":"page_count","args":)" + args + "}"; };
  struct Case {
    std::string request, reply;
  } cases[] = {
      // The request object is level 1: 255 more levels are the most accepted.
      {with_args(nested(MAX_REQUEST_DEPTH - 1)), refused_args},
      {with_args(nested(MAX_REQUEST_DEPTH)), too_deep},
      {with_args(nested(300)), too_deep},
      {with_args(nested(100'000)), too_deep},
      {with_args(nested(1'000'000)), too_deep},
      {with_args(nested(1'000'000, R"({"a":)", "}")), too_deep},
      {std::string(1'000'000, '['), too_deep},  // never closed: refused on the way down
      // Brackets inside a string are text, not nesting.
      {with_args(R"({"x":")" + nested(100'000) + R"("})"), R"({"error":"no database is open"})"},
      // Parse faults: the byte offset (from 0) and the kind of fault only.
      {R"({"cmd":"open_db","args":{"name":"n","passphrase":"hunter2\q"}})",
       R"({"error":"invalid request: syntax error at byte 58: invalid escape"})"},
      {R"({"cmd":"open_db","args":{"passphrase":"hunter2\u12zz"}})",
       R"({"error":"invalid request: syntax error at byte 50: invalid escape"})"},
      {R"({"cmd":"open_db","args":{"passphrase":"hunter2\ud800"}})",
       R"({"error":"invalid request: syntax error at byte 52: unpaired surrogate escape"})"},
      {"{\"cmd\":\"open_db\",\"args\":{\"passphrase\":\"hunter2\x01\"}}",
       R"({"error":"invalid request: syntax error at byte 46: unescaped control character"})"},
      {"{\"cmd\":\"open_db\",\"args\":{\"passphrase\":\"hunter2\xff\"}}",
       R"({"error":"invalid request: syntax error at byte 46: invalid UTF-8"})"},
      {R"({"cmd":"open_db","args":{"passphrase":"hunter2)",
       R"({"error":"invalid request: syntax error at byte 46: unterminated string"})"},
      {R"({"cmd":"open_db","args":{"passphrase":hunter2}})",
       R"({"error":"invalid request: syntax error at byte 38: invalid literal"})"},
      {R"({"cmd":"get","args":{"id":-hunter2}})", R"({"error":"invalid request: syntax error at byte 27: invalid number"})"},
      {R"({"cmd":"get","args":{"id":1e999}})", R"({"error":"invalid request: syntax error at byte 30: number out of range"})"},
      {R"({"cmd":"close_db"} "hunter2")",
       R"({"error":"invalid request: syntax error at byte 27: unexpected string literal; expected end of input"})"},
      {std::string(R"({"cmd":"close_db"})") + '\0' + "hunter2",
       R"({"error":"invalid request: syntax error at byte 18: NUL byte"})"},
      {"\xEF\xBB{}", R"({"error":"invalid request: syntax error at byte 2: invalid byte order mark"})"},
      // Well-formed, but a secret where the command wants something else.
      {R"({"cmd":"open_db","args":"hunter2"})",
       R"({"error":"invalid args for command `open_db`: expected a map of named arguments, got string"})"},
      {R"({"cmd":"save_key","args":{"key":"hunter2"}})",
       R"({"error":"invalid args `key` for command `save_key`: invalid type: string, expected an array of integers from 0 to 255"})"},
      {R"({"cmd":"save_key","args":{"key":[1,"hunter2"]}})",
       R"({"error":"invalid args `key` for command `save_key`: invalid type: string at index 1, expected an integer from 0 to 255"})"},
  };
  for (const auto& c : cases) {
    std::string reply = serve(c.request);
    EXPECT_EQ(reply, c.reply) << c.request.substr(0, 80);
    EXPECT_EQ(reply.find("hunter2"), std::string::npos) << reply;
  }
  EXPECT_EQ(serve(R"({"cmd":"close_db"})"), R"({"ok":null})");
}

// Long string values are read by a reader of our own (the library's lexer
// would hold extra copies of them); the library is the oracle: the same texts
// are accepted, with the same values, and refused with the library's words.
TEST(LongRequestStrings, ReadExactlyAsTheLibraryReadsThem) {
  const std::string pad(70000, 'a');
  const std::string pieces[] = {
      "plain", R"(\" \\ \/ \b \f \n \r \t)", R"(\u0041\u00e9\u20AC\uD83D\uDE00\u0000\u001f)", "\x7f",
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
      // refused by the library
      R"(\x)", R"(\u12)", R"(\u12G4)", R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", R"(\ud800x)", "\x01", "\t",
      "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff", "\x80",
  };
  auto oracle = [](const std::string& text) { return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false); };
  auto check = [&](const std::string& text) {
    const nlohmann::json expected = oracle(text);
    CmdResult<nlohmann::json> got = parse_request_text(text);
    ASSERT_EQ(bool(got), !expected.is_discarded()) << text.substr(0, 80) << " ... " << text.substr(text.size() - 40);
    if (got) {
      EXPECT_TRUE(*got == expected);
    } else {
      EXPECT_TRUE(got.error().starts_with("syntax error at byte ")) << got.error();
    }
  };
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece);
    check(R"({"cmd":"import_json","args":{"json":")" + pad + piece + pad + R"("}})");
    check(R"({"cmd":"x","args":[")" + piece + pad + R"(", "short", ")" + pad + piece + R"("]})");
  }
  // Where the split would not read as the whole text reads.
  const std::string shapes[] = {
      R"({")" + pad + R"(":"long key"})",                              // a long key
      R"({"a":")" + pad + R"(", "a":"later"})",                        // a duplicate key replaces it
      R"({"a":"later", "a":")" + pad + R"("})",
      R"({"a":")" + pad + R"(" "b":1})",                               // a fault after it
      R"({"a":")" + pad,                                               // a string that does not end
      R"({"a":")" + pad + R"(\")",
      R"(")" + pad + R"(")",                                           // the whole text one string
      R"({"a":")" + pad + "\"}" + std::string(3, ' ') + "x",
  };
  for (const std::string& text : shapes) check(text);

  // Random texts made of the pieces above, quotes and structure included.
  std::mt19937 rng(7);
  const std::string glue[] = {"\"", ",", ":", "[", "]", "{", "}", " ", "\\", "1", "\"k\":"};
  for (int round = 0; round < 300; ++round) {
    std::string text = R"({"cmd":"x","args":[")";
    const int parts = 1 + int(rng() % 6);
    for (int p = 0; p < parts; ++p) {
      text += rng() % 3 == 0 ? glue[rng() % std::size(glue)] : pieces[rng() % std::size(pieces)];
      if (rng() % 4 == 0) text += pad;
    }
    text += rng() % 2 ? R"("]})" : R"("])";
    check(text);
  }
}

TEST_F(RequestTest, LongStringRefusalsAreWordedAsForAnyText) {
  const std::string pad(70000, 'a');
  EXPECT_EQ(serve(R"({"cmd":"import_json","args":{"json":")" + pad + R"(\q"}})"),
            R"({"error":"invalid request: syntax error at byte 70038: invalid escape"})");
  EXPECT_EQ(serve(R"({"cmd":"import_json","args":{"json":")" + pad + R"("}} x)"),
            R"({"error":"invalid request: syntax error at byte 70041: invalid literal"})");
}

TEST_F(RequestTest, TextsLongerThanTheBoundAreRefusedUnread) {
  // Pages of zeros that cost nothing until read: a parse of them would stop at
  // the first byte with another message.
  const size_t size = MAX_REQUEST_BYTES + 1;
#ifdef _WIN32
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  ASSERT_NE(pages, nullptr);
#else
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
#endif
  EXPECT_EQ(reply_line(answer_request(state, env, std::string_view(static_cast<const char*>(pages), size))),
            R"({"error":"invalid request: longer than 268435456 bytes"})");
#ifdef _WIN32
  ::VirtualFree(pages, 0, MEM_RELEASE);
#else
  ::munmap(pages, size);
#endif
}

TEST_F(RequestTest, AnswersRoundTripThroughTheWireForm) {
  EXPECT_EQ(serve(R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "Zebra-Quartz-91"}})").rfind(
                R"({"ok":{"path":")", 0),
            0u);
  std::string id = serve(R"({"cmd": "put", "args": {"collection": "notes", "payload": "caf\u00e9 \"q\""}})");
  ASSERT_EQ(id, R"({"ok":1})");
  std::string got = serve(R"({"cmd": "get", "args": {"id": 1}})");
  EXPECT_NE(got.find(R"("payload":"café \"q\"")"), std::string::npos) << got;
  // Ill-formed UTF-8 in an answer is replaced, never a broken line.
  EXPECT_EQ(reply_line(Answer(std::string("bad \xff byte"))), "{\"error\":\"bad \xef\xbf\xbd byte\"}");
}

TEST_F(RequestTest, WipeStringsClearsEveryNestedString) {
  nlohmann::json request = nlohmann::json::parse(
      R"({"cmd": "open_db", "args": {"name": "n", "passphrase": "Zebra-Quartz-91", "list": ["a", {"k": "v"}], "n": 5}})");
  wipe_strings(request);
  EXPECT_EQ(request.dump(), R"({"args":{"list":["",{"k":""}],"n":5,"name":"","passphrase":""},"cmd":""})");

  // Built in code rather than parsed, a value may be deeper than any request.
  nlohmann::json deep = "Zebra-Quartz-91";
  for (int i = 0; i < 100'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  wipe_strings(deep);
  const nlohmann::json* inner = &deep;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "");
}

}  // namespace
}  // namespace ml::desktop
