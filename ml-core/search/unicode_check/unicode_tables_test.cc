// The generated Unicode tables (Windows' answers) against ICU (Linux's), for
// every code point and every fact the seam answers. Built on
// Linux only, linked with the tables.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>

#include "search/unicode_props.h"

namespace ml {
namespace {

// Gives ICU's answer for `c` in the same form as the seam: a code point without the given
// Changes_When property is written as itself, as the shortcut in lower_utf8 and upper_utf8 does,
// and any other is converted as a one-character string in the root locale ("") and re-encoded to
// UTF-8 one code point at a time.
template <typename Convert>
std::string icu_case(UChar32 c, UProperty changes, Convert convert) {
  // Reused for the unchanged code point and for each converted code point, each at most 4 bytes.
  char out[unicode::kMaxLowerBytes];
  if (!u_hasBinaryProperty(c, changes)) return std::string(out, unicode::encode_utf8(c, out));
  UChar src[2];
  int32_t src_len = 0;
  // A supplementary code point such as U+10400 takes a surrogate pair, hence two units.
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[32];
  UErrorCode err = U_ZERO_ERROR;
  // `convert` is u_strToLower or u_strToUpper; with no neighbours in the string, no context rule
  // can apply.
  const int32_t n = convert(dst, 32, src, src_len, "", &err);
  EXPECT_TRUE(U_SUCCESS(err));
  std::string utf8;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    utf8.append(out, unicode::encode_utf8(char32_t(cp), out));
  }
  return utf8;
}

// For example, tables at "15.0.0" pass against an ICU that reports "15.0".
TEST(UnicodeTablesTest, SameUnicodeVersionAsIcu) {
  // ICU names the version without its update number ("15.0" for 15.0.0).
  EXPECT_TRUE(unicode::version().starts_with(std::string(U_UNICODE_VERSION) + ".")) << unicode::version();
}

// Every counter keeps counting past the first ten mismatches of its kind, so only ten failures are
// printed per kind while the totals checked at the end cover all code points.
TEST(UnicodeTablesTest, EveryCodePointAgreesWithIcu) {
  size_t word_mismatches = 0, lower_mismatches = 0, words = 0, changed = 0;
  size_t class_mismatches = 0, upper_mismatches = 0, uppered = 0;
  char out[unicode::kMaxLowerBytes];
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // The same word definition the ICU seam uses: Alphabetic, or category Nd, Nl or No.
    const bool icu_word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                          (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    const bool table_word = unicode::is_word_char(char32_t(c));
    if (icu_word != table_word && ++word_mismatches <= 10) ADD_FAILURE() << "word, U+" << std::hex << c;
    words += table_word;
    // Index k in the failure message: 0 letter or number, 1 Cased, 2 Case_Ignorable.
    const bool icu_class[] = {(U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0,
                              bool(u_hasBinaryProperty(c, UCHAR_CASED)),
                              bool(u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE))};
    const bool table_class[] = {unicode::is_letter_or_number(char32_t(c)), unicode::is_cased(char32_t(c)),
                                unicode::is_case_ignorable(char32_t(c))};
    for (size_t k = 0; k < 3; ++k)
      if (icu_class[k] != table_class[k] && ++class_mismatches <= 10)
        ADD_FAILURE() << "class " << k << ", U+" << std::hex << c;
    const std::string want_upper = icu_case(c, UCHAR_CHANGES_WHEN_UPPERCASED, u_strToUpper);
    const std::string got_upper(out, unicode::upper_utf8(char32_t(c), out));
    if (want_upper != got_upper && ++upper_mismatches <= 10) ADD_FAILURE() << "upper-case, U+" << std::hex << c;
    // Counts code points whose upper-case form differs from their own encoding, so the check below
    // can tell whether the upper-case data is present at all.
    uppered += got_upper != std::string(out, unicode::encode_utf8(char32_t(c), out));
    const std::string want = icu_case(c, UCHAR_CHANGES_WHEN_LOWERCASED, u_strToLower);
    const std::string got(out, unicode::lower_utf8(char32_t(c), out));
    if (want != got && ++lower_mismatches <= 10) ADD_FAILURE() << "lower-case, U+" << std::hex << c;
    changed += got != std::string(out, unicode::encode_utf8(char32_t(c), out));
  }
  EXPECT_EQ(word_mismatches, 0u);
  EXPECT_EQ(lower_mismatches, 0u);
  EXPECT_EQ(class_mismatches, 0u);
  EXPECT_EQ(upper_mismatches, 0u);
  EXPECT_GT(uppered, 1000u);
  // A table that lost its data would agree with nothing; these show it has some.
  EXPECT_GT(words, 100000u);
  EXPECT_GT(changed, 1000u);
}

}  // namespace
}  // namespace ml
