// UTF-8 validation, lossy decoding and White_Space trimming. All three walk
// the bytes with one scanner so that "valid", the error index and the places
// where U+FFFD goes can never disagree.
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace ml {
namespace {

enum class Step : uint8_t { Valid, Invalid, Incomplete };

struct Scan {
  Step step;
  size_t len;  // bytes of the character, of the ill-formed subpart, or left before the end
};

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Looks at the sequence starting at p[i]. An ill-formed sequence is measured
// as its maximal subpart: the longest prefix that could still have begun a
// well-formed character, at least one byte.
Scan scan_at(const uint8_t* p, size_t n, size_t i) {
  const uint8_t b0 = p[i];
  if (b0 < 0x80) return {Step::Valid, 1};
  size_t width;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    else if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    else if (b0 == 0xF4) hi = 0x8F;   // beyond U+10FFFF
  } else {
    return {Step::Invalid, 1};        // continuation byte, C0, C1, F5..FF
  }
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= n) return {Step::Incomplete, n - i};
    const uint8_t b = p[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) return {Step::Invalid, k};
  }
  return {Step::Valid, width};
}

uint32_t code_point(const uint8_t* p, size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return uint32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return uint32_t(p[0] & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return uint32_t(p[0] & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 |
             (p[3] & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Index of the first byte that is not part of a valid character, or n.
size_t valid_prefix(const uint8_t* p, size_t n, Scan* fault) {
  size_t i = 0;
  while (i < n) {
    // ASCII, the common case, eight bytes at a time.
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    if (p[i] < 0x80) { ++i; continue; }
    Scan s = scan_at(p, n, i);
    if (s.step != Step::Valid) {
      if (fault) *fault = s;
      return i;
    }
    i += s.len;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(ByteView bytes) { return valid_prefix(bytes.data(), bytes.size(), nullptr) == bytes.size(); }

std::string utf8_lossy(ByteView bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    Scan fault{};
    size_t good = valid_prefix(p + i, n - i, &fault);
    out.append(reinterpret_cast<const char*>(p + i), good);
    i += good;
    if (i == n) break;
    // An incomplete tail is one maximal subpart as well: one replacement.
    out.append(kReplacement, 3);
    i += fault.len;
  }
  return out;
}

std::optional<std::string> utf8_error_text(ByteView bytes) {
  Scan fault{};
  size_t at = valid_prefix(bytes.data(), bytes.size(), &fault);
  if (at == bytes.size()) return std::nullopt;
  if (fault.step == Step::Incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(fault.len) + " bytes from index " + std::to_string(at);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t begin = 0, end = text.size();
  while (begin < end) {
    Scan s = scan_at(p, end, begin);
    if (s.step != Step::Valid || !is_white_space(code_point(p + begin, s.len))) break;
    begin += s.len;
  }
  while (end > begin) {
    // Step back to the lead byte of the last character (at most three
    // continuation bytes), then make sure that character ends exactly here.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_cont(p[start])) --start;
    Scan s = scan_at(p, end, start);
    if (s.step != Step::Valid || start + s.len != end || !is_white_space(code_point(p + start, s.len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ml
