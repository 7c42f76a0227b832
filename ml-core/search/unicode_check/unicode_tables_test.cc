// The generated Unicode tables (Windows' answers) against ICU (Linux's), for
// every code point and exactly the two facts the tokenizer asks. Built on
// Linux only, linked with the tables.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>

#include "search/unicode_props.h"

namespace ml {
namespace {

std::string icu_lower(UChar32 c) {
  char out[unicode::kMaxLowerBytes];
  if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) return std::string(out, unicode::encode_utf8(c, out));
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[32];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 32, src, src_len, "", &err);
  EXPECT_TRUE(U_SUCCESS(err));
  std::string utf8;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    utf8.append(out, unicode::encode_utf8(char32_t(cp), out));
  }
  return utf8;
}

TEST(UnicodeTablesTest, SameUnicodeVersionAsIcu) {
  // ICU names the version without its update number ("15.0" for 15.0.0).
  EXPECT_TRUE(unicode::version().starts_with(std::string(U_UNICODE_VERSION) + ".")) << unicode::version();
}

TEST(UnicodeTablesTest, EveryCodePointAgreesWithIcu) {
  size_t word_mismatches = 0, lower_mismatches = 0, words = 0, changed = 0;
  char out[unicode::kMaxLowerBytes];
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const bool icu_word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    const bool table_word = unicode::is_word_char(char32_t(c));
    if (icu_word != table_word && ++word_mismatches <= 10) ADD_FAILURE() << "word, U+" << std::hex << c;
    words += table_word;
    const std::string want = icu_lower(c);
    const std::string got(out, unicode::lower_utf8(char32_t(c), out));
    if (want != got && ++lower_mismatches <= 10) ADD_FAILURE() << "lower-case, U+" << std::hex << c;
    changed += got != std::string(out, unicode::encode_utf8(char32_t(c), out));
  }
  EXPECT_EQ(word_mismatches, 0u);
  EXPECT_EQ(lower_mismatches, 0u);
  // A table that lost its data would agree with nothing; these show it has some.
  EXPECT_GT(words, 100000u);
  EXPECT_GT(changed, 1000u);
}

}  // namespace
}  // namespace ml
