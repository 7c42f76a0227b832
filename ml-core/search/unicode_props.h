// The Unicode facts the tokenizer (and a note's title) needs, behind one seam:
// whether a code point belongs to a word, its category and casing properties,
// and its lower- and upper-case forms. Linux answers from ICU
// (unicode_props_icu.cc); Windows, where no ICU is built for the target, from
// tables generated at build time out of the Unicode Character Database
// (unicode_props_tables.cc). A test holds the tables to ICU for every code point.
#pragma once

#include <cstddef>
#include <string_view>

namespace ml::unicode {

// Room for the longest lower-case form of one code point, in UTF-8.
inline constexpr size_t kMaxLowerBytes = 128;

// The version of Unicode the answers follow, such as "15.0.0".
std::string_view version();

// Alphabetic, or a number of category Nd, Nl or No.
bool is_word_char(char32_t c);

// Writes the full lower-case mapping of `c` in the root locale, without
// context, as UTF-8 to `out` (at least kMaxLowerBytes) and returns its length:
// capital sigma is always small sigma, and capital I with dot above becomes
// "i" followed by U+0307. A code point that does not change is written as is.
size_t lower_utf8(char32_t c, char* out);

// Of general category L (any letter) or N (any number).
bool is_letter_or_number(char32_t c);
// The derived properties Cased and Case_Ignorable, which decide where a
// capital sigma is final.
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
// Writes the full upper-case mapping of `c` in the root locale, without
// context ("SS" for sharp s), as UTF-8 to `out` (at least kMaxLowerBytes).
size_t upper_utf8(char32_t c, char* out);

// Writes `c` as UTF-8 to `out` (at least 4 bytes); returns the length.
inline size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | (c >> 6));
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | (c >> 12));
    out[1] = char(0x80 | ((c >> 6) & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (c >> 18));
  out[1] = char(0x80 | ((c >> 12) & 0x3F));
  out[2] = char(0x80 | ((c >> 6) & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace ml::unicode
