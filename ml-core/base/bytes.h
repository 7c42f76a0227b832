// Byte buffers and the little-endian field helpers used by every stored format.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Reinterprets the same memory without copying, so the view is valid only while the string's
// storage lives.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_chars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
// Copies the characters, so the result owns its bytes apart from the string.
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lowest byte first: store_le32(p, 0x11223344) writes 44 33 22 11, and p must have room for 2, 4
// or 8 bytes.
inline void store_le16(uint8_t* p, uint16_t v) { for (int i = 0; i < 2; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void store_le32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void store_le64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i)); }

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Folds from p[3] down to p[0], shifting the value left each step, so bytes 44 33 22 11 read back
// as 0x11223344.
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Stages the value in a local buffer so the vector grows by exactly 4 or 8 bytes at its end.
inline void append_le32(Bytes& out, uint32_t v) { uint8_t b[4]; store_le32(b, v); out.insert(out.end(), b, b + 4); }
inline void append_le64(Bytes& out, uint64_t v) { uint8_t b[8]; store_le64(b, v); out.insert(out.end(), b, b + 8); }
inline void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

}  // namespace ml
