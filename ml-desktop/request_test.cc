// The request path shared by the CLI's --stdio lines and the window's bridge:
// request texts in, wire replies out, secrets wiped from the parsed copy.
#include "ml-desktop/request.h"

#include <gtest/gtest.h>

#include "ml-desktop/command_test_fixture.h"

namespace ml::desktop {
namespace {

// The fixture's state and env come from CommandTest, so each test starts with no database open.
class RequestTest : public testing::CommandTest {
 protected:
  // Runs the full wire path: request text to Answer to reply line.
  std::string serve(const std::string& text) { return reply_line(answer_request(state, env, text)); }
};

// Extra members such as "op" are ignored, and null or {} args both suit close_db. A non-string
// "cmd" and a missing "cmd" give the same message. Empty text yields the parser's message with its
// bracketed prefix stripped.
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
      {"", R"({"error":"invalid request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
  };
  // On a mismatch, the request text is printed beside the failure.
  for (const auto& c : cases) EXPECT_EQ(serve(c.request), c.reply) << c.request;
}

// Only the start of the reply is checked, up to the opening quote of the path.
TEST_F(RequestTest, AnswersRoundTripThroughTheWireForm) {
  EXPECT_EQ(serve(R"({"cmd": "open_db", "args": {"name": "notes", "passphrase": "Zebra-Quartz-91"}})").rfind(
                R"({"ok":{"path":")", 0),
            0u);
  std::string id = serve(R"({"cmd": "put", "args": {"collection": "notes", "payload": "caf\u00e9 \"q\""}})");
  // The first record put into a freshly opened database gets id 1.
  ASSERT_EQ(id, R"({"ok":1})");
  std::string got = serve(R"({"cmd": "get", "args": {"id": 1}})");
  EXPECT_NE(got.find(R"("payload":"café \"q\"")"), std::string::npos) << got;
  // Ill-formed UTF-8 in an answer is replaced, never a broken line.
  EXPECT_EQ(reply_line(Answer(std::string("bad \xff byte"))), "{\"error\":\"bad \xef\xbf\xbd byte\"}");
}

// Strings are nested in objects and arrays at several depths to show the recursion reaches each
// one.
TEST_F(RequestTest, WipeStringsClearsEveryNestedString) {
  nlohmann::json request = nlohmann::json::parse(
      R"({"cmd": "open_db", "args": {"name": "n", "passphrase": "Zebra-Quartz-91", "list": ["a", {"k": "v"}], "n": 5}})");
  wipe_strings(request);
  // Key order here is alphabetical because nlohmann::json's default object sorts its keys. The
  // keys survive, every string value is empty, and 5 is unchanged.
  EXPECT_EQ(request.dump(), R"({"args":{"list":["",{"k":""}],"n":5,"name":"","passphrase":""},"cmd":""})");
}

}  // namespace
}  // namespace ml::desktop
