// The embedded page: every file is there, decompresses to what ui/ holds, and
// is served with the type the webview needs (modules only run as JavaScript).
#include "ml-desktop/shell/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace ml::desktop::shell {
namespace {

// Reads a file below ML_TEST_SOURCE_DIR, or below the working directory when that variable is
// unset, as raw bytes. A file that cannot be opened gives an empty string, which the callers then
// reject as empty or as not matching.
std::string read_source(const std::string& rel) {
  const char* root = std::getenv("ML_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each page file must be found under its slash-prefixed path, decompress, and equal its file in
// ui/ byte for byte. The icon is looked up in its own table and compared with its file under
// ml-desktop/icons.
TEST(AssetsTest, EveryPageFileIsEmbeddedAndDecompressesToItsSource) {
  for (const char* name : {"index.html", "app.js", "style.css", "marrowlark.png"}) {
    SCOPED_TRACE(name);
    const EmbeddedAsset* asset = find_asset(page_assets(), std::string("/") + name);
    ASSERT_NE(asset, nullptr);
    // The stored stream may be at most 63 bytes larger than the plain text, so a badly compressing
    // file may grow only a little. For example, plain_size 1000 allows size up to 1063.
    EXPECT_LT(asset->size, asset->plain_size + 64);
    auto body = decompress(*asset);
    ASSERT_TRUE(body.has_value());
    std::string source = read_source(std::string("ui/") + name);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(*body, source);
  }
  ASSERT_NE(find_asset(icon_assets(), "/icon.png"), nullptr);
  EXPECT_EQ(*decompress(*find_asset(icon_assets(), "/icon.png")), read_source("ml-desktop/icons/icon.png"));
}

// The page is split into modules that the webview loads by their relative
// paths: every module that any page module imports must be embedded as itself.
TEST(AssetsTest, EveryModuleThePageImportsIsEmbedded) {
  // Walks the imports depth first, starting at the entry module. `seen` makes a module imported
  // from several places get checked once, and stops a cycle of imports from looping.
  std::vector<std::string> pending{"app.js"};
  std::set<std::string> seen;
  // Matches only single-quoted imports of a file in the same folder: from './notes-list.js'
  // captures notes-list.js. Double quotes, subfolders and bare specifiers are not followed.
  const std::regex import_from(R"(from\s+'\./([\w-]+\.js)')");
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    SCOPED_TRACE(name);
    const EmbeddedAsset* asset = find_asset(page_assets(), "/" + name);
    ASSERT_NE(asset, nullptr);
    auto body = decompress(*asset);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, read_source("ui/" + name));
    for (std::sregex_iterator it(body->begin(), body->end(), import_from), end; it != end; ++it)
      pending.push_back((*it)[1]);
  }
  // Fewer than six distinct modules means the walk reached almost nothing, as when the pattern no
  // longer matches how the page writes its imports.
  EXPECT_GT(seen.size(), 5u);  // the entry and the screens' modules
}

// Lookup drops everything from '?' or '#', and "" and "/" both give the entry. Any other path must
// equal a table name exactly, so a missing leading slash, other letter case, an extra folder or a
// ".." segment finds nothing.
TEST(AssetsTest, LookupIgnoresQueryAndFragmentAndMapsTheRootToTheEntry) {
  const EmbeddedAsset* entry = find_asset(page_assets(), "/index.html");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(find_asset(page_assets(), "/"), entry);
  EXPECT_EQ(find_asset(page_assets(), ""), entry);
  EXPECT_EQ(find_asset(page_assets(), "/index.html?x=1#top"), entry);
  for (const char* missing : {"/nope.js", "index.html", "/INDEX.HTML", "/dist/index.html", "/../index.html"})
    EXPECT_EQ(find_asset(page_assets(), missing), nullptr) << missing;
}

// A declared plain size off by one either way, or a stream cut short, must give no value rather
// than a short or padded text. So decompress checks the declared size against what the stream
// yields.
TEST(AssetsTest, DamagedOrMislabelledStreamsDoNotDecompress) {
  const EmbeddedAsset* asset = find_asset(page_assets(), "/app.js");
  ASSERT_NE(asset, nullptr);
  EmbeddedAsset shorter = *asset;
  shorter.plain_size -= 1;  // the table claims less than the stream holds
  EXPECT_FALSE(decompress(shorter).has_value());
  EmbeddedAsset longer = *asset;
  longer.plain_size += 1;
  EXPECT_FALSE(decompress(longer).has_value());
  EmbeddedAsset truncated = *asset;
  // Half the stream is still a well-formed prefix; it must be refused because it ends early.
  truncated.size /= 2;
  EXPECT_FALSE(decompress(truncated).has_value());
}

// The type follows the extension after the last dot of the final path segment, matched regardless
// of case. An unknown extension, or a dot only in a folder name, gives application/octet-stream.
TEST(AssetsTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/marrowlark.png", "image/png"},
      {"/STYLE.CSS", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace ml::desktop::shell
