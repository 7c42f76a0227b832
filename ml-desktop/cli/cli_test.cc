// marrowlark-cli in-process: the line protocol of --stdio and the one-shot form's
// handling of options, arguments and the --db passphrase.
#include "ml-desktop/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/commands/dispatcher.h"
#include "testing/cheap_kdf.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

class CliTest : public ::testing::Test {
 protected:
  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = run_cli(args, state, env, in, out, err);
    return {status, out.str(), err.str()};
  }
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) v.push_back(l);
    return v;
  }

  ml::testing::TempDir tmp;
  testing::DesktopTestEnv env{tmp.path()};
  AppState state{ml::testing::cheap_kdf()};
};

TEST_F(CliTest, StdioAnswersEveryLineWithExactlyOneLine) {
  const std::string input =
      "{\"cmd\": \"page_count\"}\n"
      "not json\n"
      "\n"
      "[1, 2]\n"
      "{\"args\": {}}\n"
      "{\"cmd\": \"nope\"}\n"
      "{\"cmd\": \"get\", \"args\": {\"id\": -1}}\n"
      "{\"cmd\": \"open_db\", \"args\": {\"name\": \"notes\", \"passphrase\": \"Zebra-Quartz-91\"}}\n"
      "{\"cmd\": \"put\", \"args\": {\"collection\": \"notes\", \"payload\": \"caf\\u00e9 \\\"q\\\"\"}}\n"
      "{\"cmd\": \"list\", \"args\": {\"collection\": \"notes\"}}\n"
      "{\"cmd\": \"close_db\"}\n"
      "{\"cmd\": \"close_db\", \"args\": null}\n";
  Run r = run({"--stdio"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 12u) << r.out;
  EXPECT_EQ(out[0], R"({"error":"no database is open"})");
  EXPECT_EQ(out[1], R"({"error":"invalid request: syntax error at byte 1: invalid literal"})");
  EXPECT_EQ(out[2].rfind(R"({"error":"invalid request: )", 0), 0u) << out[2];
  EXPECT_EQ(out[3], R"({"error":"invalid request: expected a JSON object"})");
  EXPECT_EQ(out[4], R"({"error":"invalid request: expected a string member \"cmd\""})");
  EXPECT_EQ(out[5], R"({"error":"command nope not found"})");
  EXPECT_EQ(out[6].rfind(R"({"error":"invalid args `id` for command `get`: invalid value: integer `-1`)", 0), 0u);
  EXPECT_EQ(out[7], R"({"ok":{"path":")" + env.data_file("notes.ml") + R"(","schema_version":1,"pages":)" +
                        out[7].substr(out[7].rfind(':') + 1));
  EXPECT_EQ(out[8], R"({"ok":1})");
  EXPECT_EQ(out[9].rfind(R"({"ok":[{"id":1,"collection":"notes","created_at":)", 0), 0u) << out[9];
  EXPECT_NE(out[9].find(",\"deleted\":false,\"payload\":\"caf\xC3\xA9 \\\"q\\\"\"}]}"), std::string::npos) << out[9];
  EXPECT_EQ(out[10], R"({"ok":null})");
  EXPECT_EQ(out[11], R"({"ok":null})");
  EXPECT_EQ(r.out.find("Zebra-Quartz-91"), std::string::npos);
}

TEST_F(CliTest, OneShotRunsOneCommandAfterOpeningTheDatabase) {
  env.set_var("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91");
  Run put = run({"--db", "notes", "put", R"({"collection": "notes", "payload": "hello"})"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.out, "1\n");
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(run({"close_db"}).status, 0);

  AppState fresh(ml::testing::cheap_kdf());
  std::istringstream in("{\"id\": 1}\n");
  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"--db=notes", "get", "-"}, fresh, env, in, out, err), 0) << err.str();
  EXPECT_EQ(out.str().rfind(R"({"id":1,"collection":"notes",)", 0), 0u) << out.str();
  ASSERT_TRUE(dispatch(fresh, env, "close_db", nlohmann::json::object()).ok());

  Run missing = run({"--db", "notes", "get", R"({"id": 7})"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "record not found: id 7\n");
  EXPECT_EQ(run({"close_db"}).status, 0);

  env.set_var("MARROWLARK_PASSPHRASE", "wrong");
  AppState other(ml::testing::cheap_kdf());
  std::istringstream in2;
  std::ostringstream out2, err2;
  EXPECT_EQ(run_cli({"--db", "notes", "page_count"}, other, env, in2, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_FALSE(err2.str().empty());
  EXPECT_EQ(err2.str().find("wrong"), std::string::npos);
}

TEST_F(CliTest, OneShotWithoutDatabaseAndWrongCalls) {
  Run no_db = run({"page_count"});
  EXPECT_EQ(no_db.status, 1);
  EXPECT_EQ(no_db.err, "no database is open\n");
  Run nothing_saved = run({"load_password"});
  EXPECT_EQ(nothing_saved.status, 0) << nothing_saved.err;
  EXPECT_EQ(nothing_saved.out, "null\n");

  const struct {
    std::vector<std::string> args;
    int status;
    const char* err_start;
  } cases[] = {
      {{}, 2, "marrowlark-cli: no command given"},
      {{"--db"}, 2, "marrowlark-cli: --db needs a database name"},
      {{"--db", "x"}, 2, "marrowlark-cli: no command given"},
      {{"--stdio", "x"}, 2, "marrowlark-cli: --stdio takes no further arguments"},
      {{"--verbose", "get"}, 2, "marrowlark-cli: unknown option --verbose"},
      {{"get", "{}", "extra"}, 2, "marrowlark-cli: too many arguments"},
      {{"frob"}, 1, "command frob not found"},
      {{"get", "{id: 1}"}, 1, "invalid request: syntax error at byte 1: invalid literal"},
      {{"get", "[1]"}, 1, "invalid args for command `get`"},
      {{"get", "-"}, 1, "no arguments on standard input"},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Run help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"--stdio", "--db NAME", "MARROWLARK_PASSPHRASE", "export_json", "Example"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The one-shot form reads its arguments with the request path's parser: the
// same refusals, on standard error, quoting nothing of the arguments.
TEST_F(CliTest, OneShotRefusesHostileArgumentsWithoutEcho) {
  const struct {
    std::string args;
    const char* err;
  } cases[] = {
      {nested(MAX_REQUEST_DEPTH), "invalid args for command `page_count`: expected a map of named arguments, got a sequence\n"},
      {nested(MAX_REQUEST_DEPTH + 1), "invalid request: nesting too deep\n"},
      {nested(300), "invalid request: nesting too deep\n"},
      {nested(100'000), "invalid request: nesting too deep\n"},
      {nested(1'000'000), "invalid request: nesting too deep\n"},
      {R"({"name":"n","passphrase":"hunter2\q"})", "invalid request: syntax error at byte 34: invalid escape\n"},
  };
  for (const auto& c : cases) {
    for (bool from_stdin : {false, true}) {
      Run r = from_stdin ? run({"page_count", "-"}, c.args + "\n") : run({"page_count", c.args});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.err) << c.args.substr(0, 40);
      EXPECT_EQ(r.out, "");
    }
  }
}

// An over-long line is answered in line and skipped to its end; the lines
// around it are served as usual, one at exactly the bound included.
TEST_F(CliTest, StdioRefusesOverLongLinesAndGoesOn) {
  const size_t bound = 64;
  const std::string at_bound = R"({"cmd":"close_db","args":null})" + std::string(bound - 30, ' ');
  ASSERT_EQ(at_bound.size(), bound);
  const std::string input = std::string(R"({"cmd":"close_db"})" "\n") +
                            R"({"cmd":"open_db","args":{"name":"n","passphrase":"hunter2)" + std::string(1000, 'x') +
                            "\"}}\n" + at_bound + "\n" + at_bound + " \n" + std::string(100'000, '[') + "\n" +
                            R"({"cmd":"page_count"})";  // the last line has no line break
  std::istringstream in(input);
  std::ostringstream out;
  serve_stdio(state, env, in, out, bound);
  const std::string too_long = R"({"error":"invalid request: longer than 64 bytes"})";
  EXPECT_EQ(lines(out.str()), (std::vector<std::string>{R"({"ok":null})", too_long, R"({"ok":null})", too_long,
                                                        too_long, R"({"error":"no database is open"})"}));
}

TEST_F(CliTest, PassphraseVariableLeavesTheEnvironmentAtStart) {
  const char* child_sees_it = "test -n \"${MARROWLARK_PASSPHRASE+set}\"";
  for (bool with_db : {true, false}) {
    ASSERT_EQ(::setenv("MARROWLARK_PASSPHRASE", "Zebra-Quartz-91", 1), 0);
    ASSERT_EQ(std::system(child_sees_it), 0);  // the check itself works
    Run r = with_db ? run({"--db", "notes", "page_count"}) : run({"--stdio"}, R"({"cmd":"load_password"})" "\n");
    EXPECT_EQ(r.status, 0) << r.err;  // with --db the value opened the database
    EXPECT_EQ(std::getenv("MARROWLARK_PASSPHRASE"), nullptr);
    EXPECT_NE(std::system(child_sees_it), 0);
    EXPECT_EQ(run({"close_db"}).status, 0);
  }
}

}  // namespace
}  // namespace ml::desktop
