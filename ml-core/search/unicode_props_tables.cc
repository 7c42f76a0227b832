// The tokenizer's Unicode facts from tables generated at build time
// (gen_unicode_tables.py) out of one version of the Unicode Character Database.
#include <cstdint>
#include <cstring>

#include "search/unicode_props.h"

namespace ml::unicode {
namespace {

struct Mapping {
  uint8_t len;
  char utf8[4];
};

#include "search/unicode_tables.inc"

static_assert(kLongestMapping <= sizeof(Mapping::utf8) && kLongestMapping <= kMaxLowerBytes);

uint16_t entry(char32_t c) {
  if (c >= 0x110000) return 0;
  return kStage2[size_t(kStage1[c >> kBlockShift]) << kBlockShift | (c & ((1u << kBlockShift) - 1))];
}

}  // namespace

std::string_view version() { return kUnicodeVersion; }

bool is_word_char(char32_t c) { return (entry(c) & 0x8000) != 0; }

size_t lower_utf8(char32_t c, char* out) {
  const uint16_t index = entry(c) & 0x7FFF;
  if (index == 0) return encode_utf8(c, out);
  const Mapping& m = kMappings[index];
  std::memcpy(out, m.utf8, m.len);
  return m.len;
}

}  // namespace ml::unicode
