// The tokenizer's Unicode facts from tables generated at build time
// (gen_unicode_tables.py) out of one version of the Unicode Character Database.
#include <cstdint>
#include <cstring>

#include "search/unicode_props.h"

namespace ml::unicode {
namespace {

// One case form, `len` bytes of UTF-8 in `utf8`.
struct Mapping {
  uint8_t len;
  char utf8[8];
};

#include "search/unicode_tables.inc"

// Holds the memcpy in `mapped` within both `utf8` and the caller's kMaxLowerBytes buffer.
static_assert(kLongestMapping <= sizeof(Mapping::utf8) && kLongestMapping <= kMaxLowerBytes);

// Each entry carries four flags in bits 31 to 28, the lower-case mapping index in bits 0 to 13 and
// the upper-case index in bits 14 to 27, each index 14 bits wide.
constexpr uint32_t kWord = 1u << 31, kLetterOrNumber = 1u << 30, kCased = 1u << 29, kCaseIgnorable = 1u << 28;
constexpr uint32_t kIndexMask = 0x3FFF;

// Two-stage lookup: kStage1 maps the block c >> kBlockShift to a block in kStage2, and the low
// bits pick the entry within it. Anything past U+10FFFF reads 0: no flags and no mapping.
uint32_t entry(char32_t c) {
  if (c >= 0x110000) return 0;
  return kStage2[size_t(kStage1[c >> kBlockShift]) << kBlockShift | (c & ((1u << kBlockShift) - 1))];
}

}  // namespace

std::string_view version() { return kUnicodeVersion; }

bool is_word_char(char32_t c) { return (entry(c) & kWord) != 0; }
bool is_letter_or_number(char32_t c) { return (entry(c) & kLetterOrNumber) != 0; }
bool is_cased(char32_t c) { return (entry(c) & kCased) != 0; }
bool is_case_ignorable(char32_t c) { return (entry(c) & kCaseIgnorable) != 0; }

namespace {

// Index 0 means the code point does not change, so it is written as itself.
size_t mapped(char32_t c, uint32_t index, char* out) {
  if (index == 0) return encode_utf8(c, out);
  const Mapping& m = kMappings[index];
  std::memcpy(out, m.utf8, m.len);
  return m.len;
}

}  // namespace

size_t lower_utf8(char32_t c, char* out) { return mapped(c, entry(c) & kIndexMask, out); }
size_t upper_utf8(char32_t c, char* out) { return mapped(c, (entry(c) >> 14) & kIndexMask, out); }

}  // namespace ml::unicode
