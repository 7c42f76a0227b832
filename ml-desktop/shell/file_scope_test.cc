// The page's file scope: what may be read and written, decided on canonical
// paths, and the messages of refusals and failures.
#include "ml-desktop/shell/file_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace ml::desktop::shell {
namespace {

namespace fs = std::filesystem;

class FileScopeTest : public ::testing::Test {
 protected:
  FileScopeTest() {
    fs::create_directories(data + "/webview/localstorage");
    fs::create_directories(outside);
    std::ofstream(outside + "/secret.txt") << "outside";
    std::ofstream(data + "/webview/localstorage/db") << "webview";
  }
  void expect_refused(const std::string& path, const std::string& why) {
    auto r = scope.resolve(path);
    ASSERT_FALSE(r.ok()) << path << " resolved to " << r.value();
    EXPECT_EQ(r.error().message, "access to \"" + path + "\" is not allowed: " + why);
    EXPECT_FALSE(scope.read_text_file(path).ok());
    EXPECT_FALSE(scope.write_text_file(path, "x").ok());
  }

  ml::testing::TempDir tmp;
  std::string data = tmp.file("data/local.marrowlark");
  std::string config = tmp.file("config/local.marrowlark");  // not created: folders may not exist yet
  std::string outside = tmp.file("elsewhere");
  FileScope scope{ml::default_env(), {config, data}, {data + "/webview"}};
};

constexpr const char* kOutside = "it was not picked in a dialog and lies outside the program's folders";
constexpr const char* kWebview = "it lies in the webview's data folder";

TEST_F(FileScopeTest, OwnFoldersAreReadableAndWritableEvenBeforeTheyExist) {
  ASSERT_TRUE(scope.write_text_file(data + "/owner.txt", "caf\xc3\xa9\n").ok());
  auto text = scope.read_text_file(data + "/owner.txt");
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text.value(), "caf\xc3\xa9\n");
  // Written files are private to the user (an export holds the notes in plain text).
  EXPECT_EQ(fs::status(data + "/owner.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(scope.resolve(data + "/./owner.txt").value(), fs::canonical(data + "/owner.txt").string());
  // Below a folder that is not there yet: in scope, but the write fails with the system's reason.
  EXPECT_TRUE(scope.resolve(config + "/settings.json").ok());
  auto failed = scope.write_text_file(config + "/settings.json", "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "failed to write \"" + config + "/settings.json\": No such file or directory (os error 2)");
  auto missing = scope.read_text_file(data + "/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "failed to read \"" + data + "/none.txt\": No such file or directory (os error 2)");
}

TEST_F(FileScopeTest, AWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  // A picked backup that already holds an older export: the new text replaces
  // it whole, through a file beside it that does not stay behind.
  const std::string picked = outside + "/marrowlark-export.encrypted";
  std::ofstream(picked) << std::string(4096, 'o');
  scope.allow_picked(picked);
  ASSERT_TRUE(scope.write_text_file(picked, "new").ok());
  EXPECT_EQ(scope.read_text_file(picked).value(), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"marrowlark-export.encrypted", "secret.txt"}));
}

TEST_F(FileScopeTest, RefusesPathsOutsideDotDotRelativeAndTheWebviewFolder) {
  expect_refused(outside + "/secret.txt", kOutside);
  expect_refused(outside + "/new.txt", kOutside);
  expect_refused("/etc/passwd", kOutside);
  expect_refused(data + "/../../elsewhere/secret.txt", "the path contains \"..\"");
  expect_refused(data + "/..", "the path contains \"..\"");
  expect_refused("relative/file.txt", "the path is not absolute");
  expect_refused("", "the path is not absolute");
  expect_refused(data + "/webview", kWebview);
  expect_refused(data + "/webview/localstorage/db", kWebview);
  expect_refused(data + "/webview/new-file", kWebview);
  expect_refused(data + "//webview/./localstorage/db", kWebview);
  // A name that merely starts like an allowed folder is not below it.
  expect_refused(data + "-evil/file.txt", kOutside);
  std::ifstream untouched(outside + "/secret.txt");
  std::string content((std::istreambuf_iterator<char>(untouched)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "outside");
}

TEST_F(FileScopeTest, SymbolicLinksCannotLeadOutOfTheScope) {
  fs::create_directory_symlink(outside, data + "/link-dir");
  fs::create_symlink(outside + "/secret.txt", data + "/link-file");
  fs::create_symlink(outside + "/not-yet.txt", data + "/dangling");
  fs::create_directory_symlink(data + "/webview", data + "/to-webview");
  expect_refused(data + "/link-dir/secret.txt", kOutside);
  expect_refused(data + "/link-dir/new.txt", kOutside);
  expect_refused(data + "/link-file", kOutside);
  expect_refused(data + "/to-webview/localstorage/db", kWebview);
  // A dangling link would be followed by a write: refused before any write.
  auto dangling = scope.resolve(data + "/dangling");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message, "cannot use \"" + data + "/dangling\": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(scope.write_text_file(data + "/dangling", "x").ok());
  EXPECT_FALSE(fs::exists(outside + "/not-yet.txt"));
  // A link into the scope from outside is fine: the target decides.
  fs::create_symlink(data, outside + "/into-data");
  EXPECT_TRUE(scope.write_text_file(outside + "/into-data/via-link.txt", "ok").ok());
  EXPECT_TRUE(fs::exists(data + "/via-link.txt"));
}

TEST_F(FileScopeTest, PickedPathsAreAcceptedExactlyAndNeverInTheWebviewFolder) {
  const std::string save_target = outside + "/export.encrypted";  // a save dialog's pick need not exist
  scope.allow_picked(save_target);
  ASSERT_TRUE(scope.write_text_file(save_target, "ML-ENCRYPTED:...").ok());
  EXPECT_EQ(scope.read_text_file(save_target).value(), "ML-ENCRYPTED:...");
  // Only the picked file, not its neighbours.
  expect_refused(outside + "/secret.txt", kOutside);
  // A picked file later swapped for a link to somewhere else is refused.
  fs::remove(save_target);
  fs::create_symlink(outside + "/secret.txt", save_target);
  expect_refused(save_target, kOutside);
  // A picked folder opens everything below it.
  scope.allow_picked(outside);
  EXPECT_TRUE(scope.read_text_file(outside + "/secret.txt").ok());
  // A pick inside the webview folder does not open it.
  scope.allow_picked(data + "/webview/localstorage/db");
  expect_refused(data + "/webview/localstorage/db", kWebview);
}

TEST_F(FileScopeTest, OnlyRegularFilesAreReadAndReplaced) {
  // A named pipe nobody writes to: opening it for reading would wait for a
  // writer, so the test would hang if the read waited.
  const std::string fifo = outside + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {fifo, "a named pipe"},
      {outside, "a folder"},
      {"/dev/null", "a device"},
  };
  for (const auto& c : cases) {
    scope.allow_picked(c.path);
    auto read = scope.read_text_file(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error().message, "cannot read \"" + c.path + "\": it is " + c.kind + ", not a regular file");
    auto written = scope.write_text_file(c.path, "x");
    ASSERT_FALSE(written.ok()) << c.path;
    EXPECT_EQ(written.error().message, "cannot write \"" + c.path + "\": it is " + c.kind + ", not a regular file");
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was not replaced";
}

TEST_F(FileScopeTest, ReadsStopAtTheSizeLimit) {
  // Sparse files: their size costs no disk.
  const std::string at_limit = data + "/at-limit.json", over = data + "/over.json";
  for (const auto& [path, size] : {std::pair{at_limit, MAX_READ_FILE_BYTES}, std::pair{over, MAX_READ_FILE_BYTES + 1}}) {
    std::ofstream{path};
    fs::resize_file(path, size);
  }
  auto read = scope.read_text_file(at_limit);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().size(), MAX_READ_FILE_BYTES);
  auto refused = scope.read_text_file(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "cannot read \"" + over +
                                         "\": it is larger than 64 MiB (67108864 bytes), the most the window reads; "
                                         "import larger files with marrowlark-cli");
}

}  // namespace
}  // namespace ml::desktop::shell
