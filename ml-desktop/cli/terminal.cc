// The parts of the terminal seam that are the same on every system: the
// buffering of standard output and the report of a failed write. The writes
// themselves are the system's (StdoutBuffer::write_all in terminal_posix.cc,
// terminal_win32.cc).
#include <ostream>

#include "ml-desktop/cli/terminal.h"

namespace ml::desktop {

bool StdoutBuffer::drain() {
  const bool ok = write_all(pbase(), size_t(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return ok;
}

StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StdoutBuffer::xsputn(const char* s, std::streamsize n) {
  // A block larger than the buffer (a list or an export answer) goes out
  // directly, not copied through it piece by piece.
  if (n > epptr() - pptr()) {
    if (!drain()) return 0;
    if (n > epptr() - pptr()) return write_all(s, size_t(n)) ? n : 0;
  }
  traits_type::copy(pptr(), s, size_t(n));
  pbump(int(n));
  return n;
}

int StdoutBuffer::sync() { return drain() ? 0 : -1; }

bool finish_output(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return true;
  err << "failed to write to standard output";
  if (const auto* buffer = dynamic_cast<const StdoutBuffer*>(out.rdbuf()); buffer && buffer->failure())
    err << ": " << *buffer->failure();
  err << '\n' << std::flush;
  return false;
}

}  // namespace ml::desktop
