// Scripted dialog answers: one per dialog, in order, consumed from the file.
#include "ml-desktop/shell/dialog_answers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/temp_dir.h"

namespace ml::desktop::shell {
namespace {

// Each test gets its own temporary folder. take() reads and rewrites answers.json through the
// default environment, as the shell does in automation mode.
class DialogAnswersTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }
  std::string read() {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<std::string> take() { return take_dialog_answer(default_env(), file); }

  ml::testing::TempDir tmp;
  std::string file = tmp.file("answers.json");
};

TEST_F(DialogAnswersTest, AnswersComeOutInOrderAndEveryDialogConsumesOne) {
  // Only the first and last of the five entries are strings, so each of the three between counts
  // as one cancelled dialog.
  write(R"(["/tmp/a.json", null, 7, {"path": "/x"}, "/tmp/b \"q\".txt"])");
  EXPECT_EQ(take(), "/tmp/a.json");
  // The remainder is written back compactly, with the embedded quotes still escaped.
  EXPECT_EQ(read(), R"([null,7,{"path":"/x"},"/tmp/b \"q\".txt"])");
  EXPECT_EQ(take(), std::nullopt);  // null: cancelled
  EXPECT_EQ(take(), std::nullopt);  // not a string: cancelled
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_EQ(take(), "/tmp/b \"q\".txt");
  EXPECT_EQ(read(), "[]");
  EXPECT_EQ(take(), std::nullopt);  // empty array
  EXPECT_EQ(read(), "[]");
}

// A missing file is not created. Unusable text (empty, not JSON, not an array, or cut short) is
// left unchanged, because the rewrite happens only after a non-empty array has parsed.
TEST_F(DialogAnswersTest, MissingOrMalformedFilesCancelAndAreLeftAlone) {
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_FALSE(default_env().file_exists(file));
  for (const char* text : {"", "not json", "\"/tmp/a\"", "{\"0\": \"/tmp/a\"}", "[\"/tmp/a\""}) {
    write(text);
    EXPECT_EQ(take(), std::nullopt) << text;
    EXPECT_EQ(read(), text);
  }
}

}  // namespace
}  // namespace ml::desktop::shell
