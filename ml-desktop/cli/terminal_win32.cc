// Windows console implementation of the no-echo prompt (console modes), and
// of standard output through WriteFile so that a failed write keeps the
// system's reason. Standard input, output and error are switched to binary
// mode: requests and answers are the same bytes as on Linux, lines end in "\n"
// only, and no byte is taken for an end of file.
#include <windows.h>
// windows.h first: the runtime's headers below need nothing of it, but the
// console calls do.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <ostream>

#include "crypto/wipe.h"
#include "ml-desktop/cli/terminal.h"
#include "platform/env.h"

namespace ml::desktop {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Switches the console's echo off for the length of one read, restoring the
// mode it found however the read ends. Line input stays on, so the console
// still hands over whole lines and its line editing (backspace) works.
class EchoOff {
 public:
  explicit EchoOff(HANDLE h) : h_(h) {
    if (!::GetConsoleMode(h_, &saved_)) return;
    active_ = ::SetConsoleMode(h_, (saved_ & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT) != 0;
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(h_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE h_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// UTF-16 read from the console, wiped when it goes.
class WideSecret {
 public:
  ~WideSecret() {
    if (!text.empty()) secure_wipe(text.data(), text.size() * sizeof(wchar_t));
  }
  std::wstring text;
};

}  // namespace

std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(in)) return std::nullopt;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  WideSecret line;
  line.text.reserve(1024);  // growing would leave copies behind in freed memory
  {
    EchoOff echo_off(in);
    // One character at a time, so nothing after the line is taken from the console.
    for (;;) {
      wchar_t c = 0;
      DWORD got = 0;
      if (!::ReadConsoleW(in, &c, 1, &got, nullptr)) return std::nullopt;
      if (got == 0 || c == L'\n') break;
      line.text.push_back(c);
    }
  }
  // The Enter the user typed was not echoed either.
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (!line.text.empty() && line.text.back() == L'\r') line.text.pop_back();
  SecretBytes out;
  if (line.text.empty()) return out;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.text.data(), int(line.text.size()), nullptr, 0, nullptr,
                                      nullptr);
  if (n <= 0) return std::nullopt;
  out.bytes().resize(size_t(n));
  if (::WideCharToMultiByte(CP_UTF8, 0, line.text.data(), int(line.text.size()),
                            reinterpret_cast<char*>(out.bytes().data()), n, nullptr, nullptr) != n)
    return std::nullopt;
  return out;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size_t(n > 0 ? n : 1), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

// A pipe's buffer is fixed when the pipe is made; nothing to ask for here.
void widen_output_pipe() {}

void use_binary_standard_streams() {
  (void)::_setmode(::_fileno(stdin), _O_BINARY);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

bool StdoutBuffer::write_all(const char* data, size_t n) {
  if (failure_) return false;
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (n > 0) {
    const DWORD chunk = DWORD(n < (1u << 30) ? n : (1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, data, chunk, &put, nullptr)) {
      failure_ = IoError::from_os(int(::GetLastError())).to_string();
      return false;
    }
    if (put == 0) {  // a write that takes nothing without an error would repeat forever
      failure_ = std::string("nothing was written");
      return false;
    }
    data += put;
    n -= put;
  }
  return true;
}

bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace ml::desktop
