// marrowlark-cli.exe as another process sees it on Windows: when standard input
// is a pipe, not a console, the passphrase is its first line; requests and
// answers cross the pipes as the same bytes as on Linux ("\n" line ends, no
// carriage returns added, a Ctrl+Z byte no end of file).
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ml-desktop/cli/terminal.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { close(); }
  void close() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
};

struct Ran {
  DWORD status = ~DWORD(0);
  std::string out, err;
};

std::wstring widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
  w.resize(size_t(n));
  return w;
}

// Makes a pipe whose one end (`child_end`) a child inherits.
void make_pipe(Handle& child_end, Handle& our_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, &inherit, 0));
  child_end.h = child_reads ? r : w;
  our_end.h = child_reads ? w : r;
  ASSERT_TRUE(::SetHandleInformation(our_end.h, HANDLE_FLAG_INHERIT, 0));
}

std::string drain(HANDLE h) {
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  return text;
}

// Runs `command`, `input` on its standard input (a pipe) and the data folder
// below `data_home`, with a console of its own that its standard streams do
// not use (hidden: CREATE_NO_WINDOW; shown: CREATE_NEW_CONSOLE) or without any
// (DETACHED_PROCESS).
Ran run_process(std::wstring command, const std::string& input, const std::string& data_home,
                DWORD flags = CREATE_NO_WINDOW) {
  Ran ran;
  Handle in_child, in_ours, out_child, out_ours, err_child, err_ours;
  make_pipe(in_child, in_ours, true);
  make_pipe(out_child, out_ours, false);
  make_pipe(err_child, err_ours, false);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_child.h;
  si.hStdOutput = out_child.h;
  si.hStdError = err_child.h;
  ::SetEnvironmentVariableW(L"XDG_DATA_HOME", widen(data_home).c_str());
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return ran;
  }
  Handle process{pi.hProcess}, thread{pi.hThread};
  in_child.close();
  out_child.close();
  err_child.close();
  std::thread out_reader([&] { ran.out = drain(out_ours.h); });
  std::thread err_reader([&] { ran.err = drain(err_ours.h); });
  DWORD put = 0;
  if (!input.empty()) EXPECT_TRUE(::WriteFile(in_ours.h, input.data(), DWORD(input.size()), &put, nullptr));
  in_ours.close();
  out_reader.join();
  err_reader.join();
  ::WaitForSingleObject(process.h, INFINITE);
  ::GetExitCodeProcess(process.h, &ran.status);
  return ran;
}

// The CLI with `args` (see run_process); the passphrase is not in its environment.
Ran run_cli_process(const std::string& args, const std::string& input, const std::string& data_home,
                    DWORD flags = CREATE_NO_WINDOW) {
  ::SetEnvironmentVariableW(L"MARROWLARK_PASSPHRASE", nullptr);
  return run_process(L"\"" + widen(ML_CLI_PATH) + L"\" " + widen(args), input, data_home, flags);
}

TEST(CliPipesTest, PassphraseFromThePipeAndAnswersInLinuxBytes) {
  ml::testing::TempDir tmp;
  const std::string data = tmp.path();
  // The passphrase line as a Windows editor or echo ends it: "\r\n".
  Ran put = run_cli_process("--db notes put -",
                            "Zebra-Quartz-91\r\n{\"collection\":\"notes\",\"payload\":\"one\\r\\ntwo\\n\\u001a\"}\n",
                            data);
  EXPECT_EQ(put.status, 0u) << put.err;
  EXPECT_EQ(put.out, "1\n");
  // A new database: any passphrase opens it, and that is said once.
  EXPECT_EQ(put.err,
            "marrowlark-cli: warning: the database notes holds no notes, so it accepts any passphrase; the first "
            "note saved keeps this one\n");

  Ran get = run_cli_process("--db notes get -", "Zebra-Quartz-91\n{\"id\":1}\n", data);
  EXPECT_EQ(get.status, 0u) << get.err;
  EXPECT_EQ(get.out.rfind("{\"id\":1,\"collection\":\"notes\",", 0), 0u) << get.out;
  EXPECT_NE(get.out.find("\"payload\":\"one\\r\\ntwo\\n\\u001a\"}\n"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.find('\r'), std::string::npos);

  // --stdio: a raw Ctrl+Z byte inside a line does not end the input.
  Ran stdio = run_cli_process("--stdio", "{\"cmd\":\"page_count\"}\n\x1a\n{\"cmd\":\"close_db\"}\n", data);
  EXPECT_EQ(stdio.status, 0u) << stdio.err;
  EXPECT_EQ(stdio.out.substr(0, 32), "{\"error\":\"no database is open\"}\n");
  EXPECT_EQ(stdio.out.substr(stdio.out.size() - 12), "{\"ok\":null}\n");

  Ran wrong = run_cli_process("--db notes page_count", "not the passphrase\n", data);
  EXPECT_EQ(wrong.status, 1u);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err.find('\r'), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.back(), '\n');

  Ran none = run_cli_process("--db notes page_count", "", data);
  EXPECT_EQ(none.status, 1u);
  EXPECT_EQ(none.err,
            "no passphrase: set MARROWLARK_PASSPHRASE, type it on the terminal, or give it as the first line of "
            "standard input\n");
}

// Whether this process can have a console that works: Wine makes one only
// where it has a display (scripts/build-windows.sh runs the tests under Xvfb).
// Leaves the process with a console of its own when it can.
bool own_working_console() {
  ::FreeConsole();
  return ::AllocConsole() && ::GetConsoleOutputCP() != 0;
}

// cmd.exe pipes text in the console's code page ("echo café| …"): with a
// console, such a line is the passphrase in UTF-8; without one it is refused,
// and nothing is made.
TEST(CliPipesTest, PassphraseInTheConsolesCodePageIsTakenAsUtf8) {
  const UINT cp = ::GetOEMCP();  // a new console's code page
  if (cp == CP_UTF8) GTEST_SKIP() << "the console's code page is UTF-8 here";
  const std::wstring wide = L"Caf\u00e9-Zebra-91";
  char local[64];
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(cp, 0, wide.data(), int(wide.size()), local, sizeof local, nullptr, &lossy);
  if (n <= 0 || lossy) GTEST_SKIP() << "code page " << cp << " has no e-acute";
  const std::string in_code_page(local, size_t(n));
  ml::testing::TempDir tmp;
  const std::string data = tmp.path();

  Ran refused = run_cli_process("--db notes page_count", in_code_page + "\r\n", data, DETACHED_PROCESS);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(refused.err, std::string(PASSPHRASE_NOT_UTF8) + "\n");
  EXPECT_FALSE(default_env().file_exists(data + "/local.marrowlark/notes.ml"));

  const bool consoles = own_working_console();
  ::FreeConsole();
  if (!consoles) GTEST_SKIP() << "no console works here (Wine without a display)";
  const std::string request = "{\"collection\":\"notes\",\"payload\":\"x\"}\n";
  Ran put = run_cli_process("--db notes put -", in_code_page + "\r\n" + request, data, CREATE_NEW_CONSOLE);
  ASSERT_EQ(put.status, 0u) << put.err;
  Ran get = run_cli_process("--db notes get -", "Caf\xC3\xA9-Zebra-91\n{\"id\":1}\n", data);
  EXPECT_EQ(get.status, 0u) << get.err;
}

// Text written to a console shows as written, whatever the console's code
// page, a character cut between two writes included.
TEST(ConsoleOutputTest, Utf8ReachesTheConsoleAsItsCharacters) {
  if (!own_working_console()) GTEST_SKIP() << "no console works here (Wine without a display)";
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  {
    StdoutBuffer buffer;
    std::ostream out(&buffer);
    // "café 東京", cut inside "é" and inside "東".
    for (const char* piece : {"\n caf\xC3", "\xA9 \xE6\x9D", "\xB1\xE4\xBA\xAC\n"}) out << piece << std::flush;
    EXPECT_TRUE(out.good());
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(console, &info));
  wchar_t row[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadConsoleOutputCharacterW(console, row, 16, COORD{0, SHORT(info.dwCursorPosition.Y - 1)}, &got));
  const std::wstring shown(row, got);
  EXPECT_EQ(shown.rfind(L" caf\u00e9 \u6771", 0), 0u);
  EXPECT_NE(shown.find(L'\u4eac'), std::wstring::npos);
  ::CloseHandle(console);
  ::FreeConsole();
}

// A data folder given in the verbatim form ("\\?\C:\…") holds the databases.
TEST(CliPipesTest, VerbatimDataFolder) {
  ml::testing::TempDir tmp;
  std::string verbatim = "\\\\?\\" + tmp.path();
  std::replace(verbatim.begin(), verbatim.end(), '/', '\\');
  Ran put =
      run_cli_process("--db notes put -", "Zebra-Quartz-91\n{\"collection\":\"notes\",\"payload\":\"x\"}\n", verbatim);
  EXPECT_EQ(put.status, 0u) << put.err;
  EXPECT_EQ(put.out, "1\n");
  EXPECT_TRUE(default_env().file_exists(tmp.path() + "/local.marrowlark/notes.ml"));
}

// --help names the Windows data folder, and its cmd examples run as printed
// (the program found on PATH, the passphrase from the variable).
TEST(CliPipesTest, HelpNamesTheDataFolderAndItsCmdExamplesRun) {
  ml::testing::TempDir tmp;
  const std::string data = tmp.path();
  const Ran help = run_cli_process("--help", "", data);
  ASSERT_EQ(help.status, 0u);
  for (const char* part : {"%APPDATA%\\local.marrowlark", "Examples in cmd", "Examples in PowerShell", "echo pw| "})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  for (const char* linux_only : {"read -rsp", "~/", "jq "})
    EXPECT_EQ(help.out.find(linux_only), std::string::npos) << linux_only;

  std::vector<std::string> examples;
  for (const char* start : {"  marrowlark-cli --db notes put \"", "  marrowlark-cli --db notes list \""}) {
    const size_t at = help.out.find(start);
    ASSERT_NE(at, std::string::npos) << start;
    examples.push_back(help.out.substr(at + 2, help.out.find('\n', at) - at - 2));
  }
  std::wstring folder = widen(ML_CLI_PATH);
  folder.resize(folder.find_last_of(L"/\\"));
  wchar_t path[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path, 32768);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (folder + L";" + std::wstring(path, n)).c_str()));
  ::SetEnvironmentVariableW(L"MARROWLARK_PASSPHRASE", L"Zebra-Quartz-91");
  const Ran put = run_process(L"cmd /c " + widen(examples[0]), "", data);
  const Ran list = run_process(L"cmd /c " + widen(examples[1]), "", data);
  ::SetEnvironmentVariableW(L"MARROWLARK_PASSPHRASE", nullptr);
  ::SetEnvironmentVariableW(L"PATH", std::wstring(path, n).c_str());
  EXPECT_EQ(put.status, 0u) << examples[0] << "\n" << put.err;
  EXPECT_EQ(put.out, "1\n");
  EXPECT_EQ(list.status, 0u) << examples[1] << "\n" << list.err;
  EXPECT_NE(list.out.find("\"payload\":\"buy milk\""), std::string::npos) << list.out;
}

}  // namespace
}  // namespace ml::desktop
