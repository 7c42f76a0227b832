// Windows console implementation of the no-echo prompt (console modes), and
// of standard output through WriteFile so that a failed write keeps the
// system's reason, or through WriteConsoleW when it is a console, which then
// shows every character whatever its code page. Standard input, output and error are switched to binary
// mode: requests and answers are the same bytes as on Linux, lines end in "\n"
// only, and no byte is taken for an end of file.
#include <windows.h>
// windows.h first: the runtime's headers below need nothing of it, but the
// console calls do.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "base/utf8.h"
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

// UTF-16 of `n` bytes of `text` in code page `cp`; nothing when they are not
// text in it. Wiped when it goes, as it may hold a secret.
bool widen(UINT cp, const char* text, size_t n, WideSecret& out) {
  out.text.clear();
  if (n == 0) return true;
  const int need = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text, int(n), nullptr, 0);
  if (need <= 0) return false;
  out.text.resize(size_t(need));
  return ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text, int(n), out.text.data(), need) == need;
}

// UTF-8 of `wide` as a secret.
std::optional<SecretBytes> to_utf8(const std::wstring& wide) {
  SecretBytes out;
  if (wide.empty()) return out;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  out.bytes().resize(size_t(n));
  if (::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), reinterpret_cast<char*>(out.bytes().data()),
                            n, nullptr, nullptr) != n)
    return std::nullopt;
  return out;
}

// Writes UTF-16 to a console in pieces it takes whole.
bool write_console(HANDLE h, const std::wstring& text) {
  for (size_t done = 0; done < text.size();) {
    const DWORD chunk = DWORD(std::min<size_t>(text.size() - done, 8192));
    DWORD put = 0;
    if (!::WriteConsoleW(h, text.data() + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

// How many bytes at the end of `data` start a UTF-8 character that is not
// complete there (0 to 3).
size_t unfinished_tail(const char* data, size_t n) {
  for (size_t back = 1; back <= std::min<size_t>(n, 3); ++back) {
    const auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Shows `text` (UTF-8) on standard error: as UTF-16 on a console, as it is elsewhere.
void show_on_stderr(std::string_view text) {
  const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  WideSecret wide;
  if (is_console(h) && widen(CP_UTF8, text.data(), text.size(), wide) && write_console(h, wide.text)) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view system_help() {
  return R"(Databases and saved credentials live in %APPDATA%\local.marrowlark (an
absolute XDG_DATA_HOME folder, "\\?\" paths included, takes the place of
%APPDATA%).

Examples in cmd (the passphrase is asked for in the console; piped in, it is
the first line, and "echo pw| ..." sends "pw" where "echo pw | ..." sends
"pw " with the space):
  rem Add a note and list the collection: inside "...", each " of the JSON as \".
  marrowlark-cli --db notes put "{\"collection\": \"notes\", \"payload\": \"buy milk\"}"
  marrowlark-cli --db notes list "{\"collection\": \"notes\"}"

  rem A scripted export, a rescue, notes out to a folder of Markdown files and in.
  marrowlark-cli --db notes export_json > notes-export.json
  marrowlark-cli --db notes salvage > rescued.json
  marrowlark-cli --db notes export-notes "%USERPROFILE%\notes-as-files"
  marrowlark-cli --db notes import-notes "%USERPROFILE%\old-notes"

  rem Several commands in one process.
  marrowlark-cli --stdio < requests.jsonl > answers.jsonl

Examples in PowerShell (JSON goes in on standard input, which every version
passes unchanged, so the passphrase comes from MARROWLARK_PASSPHRASE):
  $p = Read-Host 'Passphrase' -AsSecureString
  $env:MARROWLARK_PASSPHRASE = [Net.NetworkCredential]::new('', $p).Password
  '{"collection": "notes", "payload": "buy milk"}' | marrowlark-cli --db notes put -
  '{"collection": "notes"}' | marrowlark-cli --db notes list -
  marrowlark-cli --db notes export-notes "$HOME\notes-as-files"
  # Windows PowerShell 5.1 saves what > catches as UTF-16 and pipes ASCII
  # only: let cmd save the bytes, and make pipes UTF-8 first.
  cmd /c 'marrowlark-cli --db notes export_json > notes-export.json'
  $OutputEncoding = [Text.UTF8Encoding]::new($false)
  Remove-Item Env:MARROWLARK_PASSPHRASE
)";
}

Result<SecretBytes, std::string> passphrase_from_line(SecretBytes line) {
  if (is_valid_utf8(line.bytes())) return std::move(line);
  const UINT cp = ::GetConsoleOutputCP();  // what cmd.exe writes its pipes in; 0 without a console
  if (cp == 0 || cp == CP_UTF8) return std::string(PASSPHRASE_NOT_UTF8);
  WideSecret wide;
  if (!widen(cp, reinterpret_cast<const char*>(line.bytes().data()), line.bytes().size(), wide))
    return std::string(PASSPHRASE_NOT_UTF8);
  auto converted = to_utf8(wide.text);
  if (!converted) return std::string(PASSPHRASE_NOT_UTF8);
  return std::move(*converted);
}

std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(in)) return std::nullopt;
  show_on_stderr(prompt);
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
  show_on_stderr("\n");
  if (!line.text.empty() && line.text.back() == L'\r') line.text.pop_back();
  return to_utf8(line.text);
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
  const HANDLE h = ::GetStdHandle(stream_ == StandardStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (is_console(h)) {
    // A character cut at the end waits for the rest; bytes that are not
    // UTF-8 show as U+FFFD.
    std::string text = std::move(unfinished_);
    text.append(data, n);
    const size_t tail = unfinished_tail(text.data(), text.size());
    unfinished_.assign(text.end() - std::ptrdiff_t(tail), text.end());
    text.resize(text.size() - tail);
    std::wstring wide;
    if (!text.empty()) {
      const int need = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
      wide.resize(size_t(std::max(need, 0)));
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), need);
    }
    if (!write_console(h, wide)) {
      failure_ = IoError::from_os(int(::GetLastError())).to_string();
      return false;
    }
    return true;
  }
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
