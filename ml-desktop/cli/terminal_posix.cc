// POSIX termios implementation of the no-echo prompt; fcntl for the pipe size;
// write(2) for standard output. What does not depend on the system is in
// terminal.cc.
#include "ml-desktop/cli/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "base/utf8.h"
#include "platform/env.h"

namespace ml::desktop {
namespace {

// Restores the terminal's settings however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  EchoOff echo_off(STDIN_FILENO);
  SecretBytes line;
  line.bytes().reserve(1024);  // growing would leave copies behind in freed memory
  // Byte by byte, so nothing after the line is consumed into a buffer that would
  // keep a copy of the secret.
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    line.bytes().push_back(uint8_t(c));
  }
  if (!line.bytes().empty() && line.bytes().back() == '\r') line.bytes().pop_back();
  return line;
}

std::string_view system_help() {
  return R"(Databases and saved credentials live in $XDG_DATA_HOME/local.marrowlark
(~/.local/share/local.marrowlark when XDG_DATA_HOME is not set).

Examples:
  # A scripted export of the database "notes"; the answer is one JSON string.
  read -rsp 'Passphrase: ' MARROWLARK_PASSPHRASE; export MARROWLARK_PASSPHRASE
  marrowlark-cli --db notes export_json > notes-export.json

  # Add a note and list the collection.
  marrowlark-cli --db notes put '{"collection": "notes", "payload": "buy milk"}'
  marrowlark-cli --db notes list '{"collection": "notes"}'

  # Rescue a database that no longer opens into a new one.
  marrowlark-cli --db notes salvage > rescued.json
  jq -cRs '{json: .}' rescued.json | marrowlark-cli --db rescued import_json -

  # Notes out to a folder of Markdown files, and a folder of notes in.
  marrowlark-cli --db notes export-notes ~/notes-as-files
  marrowlark-cli --db notes import-notes ~/old-notes

  # Several commands in one process.
  marrowlark-cli --stdio < requests.jsonl > answers.jsonl
)";
}

// A terminal's or a pipe's encoding is not known here: only UTF-8 is taken.
Result<SecretBytes, std::string> passphrase_from_line(SecretBytes line) {
  if (!is_valid_utf8(line.bytes())) return std::string(PASSPHRASE_NOT_UTF8);
  return line;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

// Linux streams have no text mode: bytes pass as they are.
void use_binary_standard_streams() {}

void widen_output_pipe() {
#ifdef F_SETPIPE_SZ
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

bool StdoutBuffer::write_all(const char* data, size_t n) {
  if (failure_) return false;
  const int fd = stream_ == StandardStream::Error ? STDERR_FILENO : STDOUT_FILENO;
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing without an error would repeat forever.
      failure_ = put < 0 ? IoError::from_os(errno).to_string() : std::string("nothing was written");
      return false;
    }
    data += put;
    n -= size_t(put);
  }
  return true;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace ml::desktop
