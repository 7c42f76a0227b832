// Base64 encoder and the two readers. The strict reader's checks run in a
// fixed order (a stray final byte, then whole groups left to right, then the
// last group) because callers show its first complaint to the user verbatim.
#include "base/base64.h"

#include <array>
#include <cstdio>

namespace ml {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = uint8_t(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

uint8_t value_of(char c) { return kDecode[uint8_t(c)]; }

std::string invalid_symbol(char c, size_t offset) {
  return "Invalid symbol " + std::to_string(uint8_t(c)) + ", offset " + std::to_string(offset) + ".";
}

// Writes the bytes of `n` symbols (2..4) whose values are in `v`.
void emit_group(const uint8_t* v, size_t n, Bytes& out) {
  uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                  (n > 2 ? uint32_t(v[2]) << 6 : 0) | (n > 3 ? uint32_t(v[3]) : 0);
  out.push_back(uint8_t(bits >> 16));
  if (n > 2) out.push_back(uint8_t(bits >> 8));
  if (n > 3) out.push_back(uint8_t(bits));
}

// Shows one byte of the input inside single quotes: printable characters as
// themselves, the usual control escapes, and \u{..} for the rest, so that a
// stray line break or NUL is visible in a one-line message.
std::string quoted_char(uint8_t b) {
  std::string s = "'";
  switch (b) {
    case '\0': s += "\\0"; break;
    case '\t': s += "\\t"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (b >= 0x20 && b < 0x7F) {
        s += char(b);
      } else if (b < 0xA1 || b == 0xAD) {
        // C0 and C1 controls, DEL, no-break space, soft hyphen.
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        s += buf;
      } else {
        // The byte taken as the code point U+00A1..U+00FF, written in UTF-8.
        s += char(0xC0 | (b >> 6));
        s += char(0x80 | (b & 0x3F));
      }
  }
  return s + "'";
}

}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t bits = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += kAlphabet[(bits >> 6) & 63];
    out += kAlphabet[bits & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t bits = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += rest == 2 ? kAlphabet[(bits >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

Result<Bytes, std::string> base64_decode_canonical(std::string_view text) {
  const size_t n = text.size();
  Bytes out;
  if (n == 0) return out;
  const size_t rem = n % 4;

  // A lone trailing byte that cannot belong to the text (a line feed left by
  // an editor, say) is named before anything else; "=" is left to the group
  // checks, since it may be the tail of padding that began earlier.
  if (rem == 1 && text[n - 1] != kPad && value_of(text[n - 1]) == kInvalid)
    return invalid_symbol(text[n - 1], n - 1);

  // Every whole group except the last one, which may carry padding.
  const size_t body = n - rem - (rem == 0 ? 4 : 0);
  out.reserve(body / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint8_t v[4];
    for (size_t j = 0; j < 4; ++j) {
      v[j] = value_of(text[i + j]);
      if (v[j] == kInvalid) return invalid_symbol(text[i + j], i + j);
    }
    emit_group(v, 4, out);
  }

  // The final one to four bytes.
  uint8_t v[4] = {0, 0, 0, 0};
  size_t symbols = 0, pads = 0, first_pad = 0;
  char last_symbol = 0;
  for (size_t i = body; i < n; ++i) {
    const char c = text[i];
    if (c == kPad) {
      // Padding can only follow two or three symbols of the group.
      if (i - body < 2) return invalid_symbol(c, i);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding: the padding was not at the end.
    if (pads > 0) return invalid_symbol(kPad, first_pad);
    v[symbols] = value_of(c);
    if (v[symbols] == kInvalid) return invalid_symbol(c, i);
    last_symbol = c;
    ++symbols;
  }
  if (symbols < 2) return "Invalid input length: " + std::to_string(body + symbols);
  if ((symbols + pads) % 4 != 0) return std::string("Invalid padding");

  // Bits of the last symbol that fall beyond the last whole byte must be zero,
  // so that every byte string has exactly one accepted text.
  const uint8_t unused_mask = symbols == 2 ? 0x0F : symbols == 3 ? 0x03 : 0x00;
  if (v[symbols - 1] & unused_mask) {
    const size_t offset = body + symbols - 1;
    return "Invalid last symbol " + std::to_string(uint8_t(last_symbol)) + ", offset " +
           std::to_string(offset) + ".";
  }
  emit_group(v, symbols, out);
  return out;
}

bool is_canonical_base64(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() % 4 != 0) return false;
  const size_t last = s.size() - 4;
  for (size_t i = 0; i < last; ++i) {
    if (value_of(s[i]) == kInvalid) return false;
  }
  size_t symbols = 0;
  while (symbols < 4 && value_of(s[last + symbols]) != kInvalid) ++symbols;
  for (size_t i = last + symbols; i < s.size(); ++i) {
    if (s[i] != kPad) return false;
  }
  if (symbols < 2) return false;
  const int unused_mask = symbols == 2 ? 0x0F : symbols == 3 ? 0x03 : 0x00;
  return (value_of(s[last + symbols - 1]) & unused_mask) == 0;
}

Result<Bytes, std::string> base64_decode_lenient(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == kPad) --end;

  Bytes out;
  out.reserve(end / 4 * 3 + 2);
  uint8_t v[4];
  size_t filled = 0;
  for (size_t i = 0; i < end; ++i) {
    v[filled] = value_of(text[i]);
    if (v[filled] == kInvalid) return "invalid base64 character: " + quoted_char(uint8_t(text[i]));
    if (++filled == 4) {
      emit_group(v, 4, out);
      filled = 0;
    }
  }
  // A final lone symbol carries fewer than eight bits and is dropped.
  if (filled >= 2) emit_group(v, filled, out);
  return out;
}

}  // namespace ml
