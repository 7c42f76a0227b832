// marrowlark-cli.exe as another process sees it on Windows: when standard input
// is a pipe, not a console, the passphrase is its first line; requests and
// answers cross the pipes as the same bytes as on Linux ("\n" line ends, no
// carriage returns added, a Ctrl+Z byte no end of file).
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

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

// Runs the CLI with `args`, `input` on its standard input (a pipe) and the
// data folder below `data_home`.
Ran run_cli_process(const std::string& args, const std::string& input, const std::string& data_home) {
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
  std::wstring command = L"\"" + widen(ML_CLI_PATH) + L"\" " + widen(args);
  ::SetEnvironmentVariableW(L"XDG_DATA_HOME", widen(data_home).c_str());
  ::SetEnvironmentVariableW(L"MARROWLARK_PASSPHRASE", nullptr);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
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

TEST(CliPipesTest, PassphraseFromThePipeAndAnswersInLinuxBytes) {
  ml::testing::TempDir tmp;
  const std::string data = tmp.path();
  // The passphrase line as a Windows editor or echo ends it: "\r\n".
  Ran put = run_cli_process("--db notes put -",
                            "Zebra-Quartz-91\r\n{\"collection\":\"notes\",\"payload\":\"one\\r\\ntwo\\n\\u001a\"}\n",
                            data);
  EXPECT_EQ(put.status, 0u) << put.err;
  EXPECT_EQ(put.out, "1\n");
  EXPECT_EQ(put.err, "");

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

}  // namespace
}  // namespace ml::desktop
