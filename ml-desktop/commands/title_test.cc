// A note's title against the page's own rule: both read one table of cases.
#include "ml-desktop/commands/title.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace ml::desktop {
namespace {

std::string source_dir() {
  if (const char* root = std::getenv("ML_TEST_SOURCE_DIR")) return root;
  return ML_SOURCE_DIR;
}

TEST(NoteTitleTest, SameTitlesAsThePage) {
  std::ifstream in(source_dir() + "/ui/title_cases.json", std::ios::binary);
  ASSERT_TRUE(in) << "ui/title_cases.json not found below " << source_dir();
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string payload = c[0].get<std::string>();
    EXPECT_EQ(note_title(as_bytes(payload)), c[1].get<std::string>()) << c[0].dump();
  }
}

// The page sees ill-formed bytes as U+FFFD: no letter, but no blank either.
TEST(NoteTitleTest, IllFormedBytesAreNoWords) {
  EXPECT_EQ(note_title(as_bytes(std::string_view("\xff r\xc3\xa9sum\xc3\xa9\xc3x\xe2\x82"))), "Résumé x");
  EXPECT_EQ(note_title(as_bytes(std::string_view("\x80\x80\nwords below"))), "(empty)");
}

}  // namespace
}  // namespace ml::desktop
