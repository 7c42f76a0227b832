// Asking for a passphrase on the terminal with echo switched off, sizing the
// pipe the answers go out on, and writing standard output so that a failed
// write is noticed with its reason. The one place the command-line program
// talks to its standard streams' devices itself (terminal_posix.cc,
// terminal_win32.cc for the Windows console; terminal.cc holds what they share).
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/secret_key.h"

namespace ml::desktop {

// The program's arguments (without its name) as UTF-8. On Windows they are
// taken from the UTF-16 command line, not from `argv`, whose bytes are in the
// system's legacy code page and lose every letter outside it.
std::vector<std::string> program_arguments(int argc, char** argv);

// Windows: standard input, output and error in binary mode, so that requests
// and answers are the same bytes as on Linux ("\n" line ends, no end-of-file
// byte). Nothing on Linux, whose streams have no text mode.
void use_binary_standard_streams();

// When standard input is a terminal (a console): shows `prompt` on standard error, reads one
// line without echoing it and restores the terminal. Nothing otherwise (or when
// the read fails).
std::optional<SecretBytes> read_secret_from_terminal(std::string_view prompt);

// The end of --help: where the data lives, and examples for this system's shells.
std::string_view system_help();

// The passphrase given as the first line of standard input (a pipe or a
// file), as UTF-8 bytes: a line that is UTF-8 is taken as it is. On Windows a
// line that is not is taken as text in the console's code page when the
// program has a console (cmd.exe writes its pipes in that code page), and
// converted. Any other line is refused with PASSPHRASE_NOT_UTF8: its bytes
// would make a database that the same passphrase typed at a prompt or given
// in UTF-8 does not open.
inline constexpr const char* PASSPHRASE_NOT_UTF8 =
    "the passphrase on standard input is not UTF-8 text: give it in UTF-8 (or type it at the prompt)";
Result<SecretBytes, std::string> passphrase_from_line(SecretBytes line);

// When standard output is a pipe, asks for a 1 MiB pipe buffer (the system's
// usual ceiling): a list or an export answer of megabytes then reaches the
// reader in a few large reads instead of hundreds of 64 KiB ones, each a
// wake-up of both processes. Nothing otherwise, or when the system refuses.
void widen_output_pipe();

enum class StandardStream { Output, Error };

// Standard output (or error) as a stream buffer that keeps the system's reason
// when a write fails (a full disk, /dev/full): the stream only learns that it
// failed. Short writes are continued; a write that fails makes every later one
// fail. The bytes written are UTF-8; on Windows a console is given them as
// UTF-16 (WriteConsoleW), which it shows whatever its code page, while a file
// or pipe gets the bytes as they are.
class StdoutBuffer final : public std::streambuf {
 public:
  explicit StdoutBuffer(StandardStream stream = StandardStream::Output) : stream_(stream) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  // Writes out what is left; a failure then goes unreported, so callers flush first.
  ~StdoutBuffer() override { sync(); }
  StdoutBuffer(const StdoutBuffer&) = delete;
  StdoutBuffer& operator=(const StdoutBuffer&) = delete;

  // The system's message for the first write that failed.
  const std::optional<std::string>& failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  bool write_all(const char* data, size_t n);

  StandardStream stream_;
  std::array<char, 64 * 1024> buffer_;
  std::optional<std::string> failure_;
  // Windows console: the first bytes of a character whose rest comes with the next write.
  std::string unfinished_;
};

// Flushes `out`, the program's standard output, and tells whether everything
// written to it got out. When not, writes one line on `err`:
//   "failed to write to standard output: <the system's reason>"
// (the reason is left out when `out` does not write through a StdoutBuffer).
[[nodiscard]] bool finish_output(std::ostream& out, std::ostream& err);

// True when standard error is a terminal: progress lines go there only then.
bool stderr_is_terminal();

}  // namespace ml::desktop
