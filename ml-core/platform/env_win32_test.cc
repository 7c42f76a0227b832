// What the Windows Env does that Linux's does not show: lock files held
// against another process by share mode, UTF-16 paths (long ones and names
// beyond ASCII), the system's error texts, and the environment API.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::TempDir;

constexpr char kProbePath[] = "ML_LOCK_PROBE_PATH";
constexpr char kProbeExpect[] = "ML_LOCK_PROBE_EXPECT";

// Runs this test program again with only the probe below, which tries the lock
// at `path`; returns the child's exit code (0 when what it found was `expect`).
DWORD run_probe(const std::string& path, const char* expect) {
  wchar_t exe[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, exe, 32768);
  EXPECT_GT(n, 0u);
  std::wstring command = L"\"" + std::wstring(exe, n) + L"\" --gtest_filter=Win32LockProbe.*";
  EXPECT_TRUE(default_env().set_env(kProbePath, path).ok());
  EXPECT_TRUE(default_env().set_env(kProbeExpect, expect).ok());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  (void)default_env().take_env(kProbePath);
  (void)default_env().take_env(kProbeExpect);
  if (!started) return DWORD(-1);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = DWORD(-1);
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

// Only does something when started by run_probe.
TEST(Win32LockProbe, TriesTheLock) {
  const auto path = default_env().get_env(kProbePath);
  const auto expect = default_env().get_env(kProbeExpect);
  if (!path || !expect) GTEST_SKIP() << "run by Win32LockTest only";
  auto lock = default_env().lock_file(*path);
  if (*expect == "free") {
    EXPECT_TRUE(lock.ok()) << lock.error().to_string();
    return;
  }
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().os_code(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(lock.error().category(), IoCategory::WouldBlock);
  EXPECT_EQ(lock.error().to_string(), os_error_text(ERROR_SHARING_VIOLATION) + " (os error 32)");
}

TEST(Win32LockTest, AnotherProcessIsKeptOutUntilTheHolderLetsGo) {
  TempDir dir;
  const std::string path = dir.file("db.lock");
  {
    auto held = default_env().lock_file(path);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(run_probe(path, "held"), 0u);
    // Share mode zero keeps out even a reader in this very process.
    EXPECT_FALSE(default_env().open_file_for_reading(path).ok());
  }
  EXPECT_EQ(run_probe(path, "free"), 0u);
  // A lock file left on disk blocks nobody.
  EXPECT_TRUE(default_env().file_exists(path));
  EXPECT_TRUE(default_env().lock_file(path).ok());
}

// The names as the file system stores them, in UTF-16.
std::wstring only_entry_name(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  std::wstring name;
  do {
    const std::wstring n = found.cFileName;
    if (n != L"." && n != L"..") name = n;
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return name;
}

TEST(Win32PathTest, LongAndNonAsciiPathsRoundTrip) {
  TempDir dir;
  // "città", "Ελληνικά", "日本語" and an emoji outside the BMP, in UTF-8.
  const std::string letters = "citt\xC3\xA0-\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC-"
                              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-\xF0\x9F\x93\x9D";
  const std::wstring wide_letters = L"citt\u00E0-\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC-"
                                    L"\u65E5\u672C\u8A9E-\U0001F4DD";
  Env& env = default_env();

  std::string folder = dir.path() + "/" + letters;
  ASSERT_TRUE(env.create_dir_all(folder).ok());
  EXPECT_EQ(only_entry_name(std::wstring(dir.path().begin(), dir.path().end())), wide_letters);

  // Past MAX_PATH (260 UTF-16 units) by a wide margin, in several levels.
  std::string deep = folder;
  while (deep.size() < 400) deep += "/" + std::string(60, 'd');
  ASSERT_TRUE(env.create_dir_all(deep).ok());
  const std::string file = deep + "/" + letters + ".ml";
  ASSERT_GT(file.size(), size_t(MAX_PATH));

  const Bytes content = to_bytes("sealed pages");
  ASSERT_TRUE(replace_file_durably(env, file, content).ok());
  auto read = env.read_file(file);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, content);

  auto opened = env.open_file(file);
  ASSERT_TRUE(opened.ok());
  const uint8_t more[] = {1, 2, 3};
  ASSERT_TRUE((*opened)->write_at(100, more, 3).ok());
  EXPECT_EQ(*(*opened)->length(), 103u);
  opened->reset();

  const std::string moved = deep + "/moved";
  ASSERT_TRUE(env.rename_file(file, moved).ok());
  EXPECT_FALSE(env.file_exists(file));
  EXPECT_TRUE(env.file_exists(moved));
  auto lock = env.lock_file(deep + "/" + letters + ".lock");
  EXPECT_TRUE(lock.ok());
  ASSERT_TRUE(env.remove_file(moved).ok());
  EXPECT_FALSE(env.file_exists(moved));
}

// A folder given in the verbatim form ("\\?\C:\…", as a user may set it for a
// data folder) takes the names the program joins to it with '/'.
TEST(Win32PathTest, VerbatimFolderTakesJoinedNames) {
  TempDir dir;
  std::string root = "\\\\?\\" + dir.path();
  std::replace(root.begin(), root.end(), '/', '\\');
  Env& env = default_env();
  const std::string data = root + "/local.marrowlark";
  ASSERT_TRUE(env.create_dir_all(data + "/webview").ok());
  const std::string file = data + "/notes.ml";
  ASSERT_TRUE(replace_file_durably(env, file, to_bytes("pages")).ok());
  auto read = env.read_file(file);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, to_bytes("pages"));
  EXPECT_TRUE(env.lock_file(file + ".lock").ok());
  ASSERT_TRUE(env.rename_file(file, data + "/moved.ml").ok());
  auto entries = env.list_dir(data);
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"moved.ml", "notes.ml.lock", "webview"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/local.marrowlark/moved.ml"));
}

TEST(Win32ErrorTest, SystemTextThenCodeAndTheCategoriesCallersTest) {
  TempDir dir;
  auto missing = default_env().open_file_for_reading(dir.file("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().category(), IoCategory::NotFound);
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
  const std::string text = os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().to_string(), text + " (os error 2)");
  // The system's message without the line break FormatMessageW ends it with.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.back(), ' ');

  EXPECT_EQ(io_category_of_os_code(ERROR_PATH_NOT_FOUND), IoCategory::NotFound);
  EXPECT_EQ(io_category_of_os_code(ERROR_ACCESS_DENIED), IoCategory::PermissionDenied);
  EXPECT_EQ(io_category_of_os_code(ERROR_DISK_FULL), IoCategory::StorageFull);
  EXPECT_EQ(io_category_of_os_code(ERROR_SHARING_VIOLATION), IoCategory::WouldBlock);

  // A path that is not UTF-8 never reaches the file system.
  auto bad = default_env().open_file(dir.path() + "/\xFF.ml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().category(), IoCategory::InvalidInput);

  // A read-only open refuses writes.
  ASSERT_TRUE(default_env().write_file(dir.file("ro"), to_bytes("x")).ok());
  auto ro = default_env().open_file_for_reading(dir.file("ro"));
  ASSERT_TRUE(ro.ok());
  const uint8_t byte = 0;
  EXPECT_FALSE((*ro)->write_at(0, &byte, 1).ok());
  EXPECT_FALSE((*ro)->set_length(0).ok());
}

TEST(Win32EnvTest, TakeEnvLeavesTheVariableNowhere) {
  Env& env = default_env();
  ASSERT_TRUE(env.set_env("ML_TEST_SECRET", "h\xC3\xA9llo w\xC3\xB6rld").ok());
  EXPECT_EQ(env.get_env("ML_TEST_SECRET"), "h\xC3\xA9llo w\xC3\xB6rld");
  EXPECT_EQ(env.take_env("ML_TEST_SECRET"), "h\xC3\xA9llo w\xC3\xB6rld");
  EXPECT_EQ(env.get_env("ML_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(::GetEnvironmentVariableW(L"ML_TEST_SECRET", nullptr, 0), 0u);
  EXPECT_EQ(std::getenv("ML_TEST_SECRET"), nullptr);
  EXPECT_EQ(env.take_env("ML_TEST_SECRET"), std::nullopt);
  // Present but empty is not absent.
  ASSERT_TRUE(env.set_env("ML_TEST_EMPTY", "").ok());
  EXPECT_EQ(env.get_env("ML_TEST_EMPTY"), "");
}

TEST(Win32EnvTest, ClockIsUnixTimeAndRandomFills) {
  const int64_t seconds = default_env().now_unix_nanos() / 1'000'000'000;
  EXPECT_LE(std::llabs(seconds - int64_t(std::time(nullptr))), 2);
  uint8_t a[64] = {}, b[64] = {};
  default_env().random_bytes(a, sizeof a);
  default_env().random_bytes(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace ml
