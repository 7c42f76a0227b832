#include "storage/json_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ml {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes of `w` is a control byte (below 0x20), '"'
// or '\\', the bytes a JSON string must escape. Each test is exact for "any
// byte": a borrow can only spread upwards from a byte that already matched.
bool needs_escape(uint64_t w) {
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHighs) != 0;
}

}  // namespace

size_t plain_json_run_end(std::string_view s, size_t from) {
  size_t i = from;
  // Most text needs no escape: step over it eight bytes at a time.
  while (s.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (needs_escape(w)) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_string_body(out, s);
  out.push_back('"');
}

namespace {

// Writes the escape of a byte that needs one into `esc`; returns its length.
size_t escape_byte(unsigned char c, char (&esc)[6]) {
  switch (c) {
    case '"': esc[1] = '"'; break;
    case '\\': esc[1] = '\\'; break;
    case '\b': esc[1] = 'b'; break;
    case '\f': esc[1] = 'f'; break;
    case '\n': esc[1] = 'n'; break;
    case '\r': esc[1] = 'r'; break;
    case '\t': esc[1] = 't'; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      esc[0] = '\\';
      esc[1] = 'u';
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = kHex[c >> 4];
      esc[5] = kHex[c & 15];
      return 6;
    }
  }
  esc[0] = '\\';
  return 2;
}

// Grow geometrically, never to the exact size: callers append many strings
// to one buffer, and exact reservations would copy it again at every call.
void make_room(std::string& out, size_t more) {
  const size_t want = out.size() + more;
  if (want > out.capacity()) out.reserve(std::max(want, 2 * out.capacity()));
}

}  // namespace

void append_json_string_body(std::string& out, std::string_view s) {
  make_room(out, s.size() + 1);
  size_t plain_from = 0;  // runs of bytes that need no escape are copied at once
  for (size_t i = plain_json_run_end(s, 0); i < s.size(); i = plain_json_run_end(s, i + 1)) {
    out.append(s, plain_from, i - plain_from);
    plain_from = i + 1;
    char esc[6];
    out.append(esc, escape_byte(static_cast<unsigned char>(s[i]), esc));
  }
  out.append(s, plain_from, s.size() - plain_from);
}

void append_json_string_in_string(std::string& out, std::string_view s) {
  make_room(out, s.size() + 5);
  out += "\\\"";
  size_t plain_from = 0;  // bytes that need no escape need none the second time either
  for (size_t i = plain_json_run_end(s, 0); i < s.size(); i = plain_json_run_end(s, i + 1)) {
    out.append(s, plain_from, i - plain_from);
    plain_from = i + 1;
    char esc[6];
    append_json_string_body(out, std::string_view(esc, escape_byte(static_cast<unsigned char>(s[i]), esc)));
  }
  out.append(s, plain_from, s.size() - plain_from);
  out += "\\\"";
}

}  // namespace ml
