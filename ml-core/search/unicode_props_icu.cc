// The tokenizer's Unicode facts from ICU.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include "search/unicode_props.h"

namespace ml::unicode {

// The Unicode version of the ICU this is built against.
std::string_view version() { return U_UNICODE_VERSION; }

bool is_word_char(char32_t c) {
  const UChar32 cp = UChar32(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

namespace {

// Case-converts one code point through ICU into UTF-8. kMaxUnits is 128 / 4 = 32 UTF-16 units; a
// unit of the Basic Multilingual Plane becomes at most 3 bytes and a surrogate pair 4, so 32 units
// fit in kMaxLowerBytes. If ICU reports an error, such as an overflow, the code point is written
// unchanged.
template <typename Convert>
size_t convert_utf8(char32_t c, char* out, Convert convert) {
  constexpr int32_t kMaxUnits = int32_t(kMaxLowerBytes / 4);
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, UChar32(c));
  UChar dst[kMaxUnits];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = convert(dst, kMaxUnits, src, src_len, "", &err);
  if (U_FAILURE(err) || n > kMaxUnits) return encode_utf8(c, out);
  size_t len = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 converted;
    U16_NEXT(dst, i, n, converted);
    len += encode_utf8(char32_t(converted), out + len);
  }
  return len;
}

}  // namespace

// Handing u_strToLower a string of just this character gives it no
// neighbours to look at, so no context rule applies.
size_t lower_utf8(char32_t c, char* out) {
  // Code points that lower-casing leaves alone skip the ICU string call and are written as they
  // are.
  if (!u_hasBinaryProperty(UChar32(c), UCHAR_CHANGES_WHEN_LOWERCASED)) return encode_utf8(c, out);
  return convert_utf8(c, out, u_strToLower);
}

bool is_letter_or_number(char32_t c) { return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }
bool is_cased(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_CASED); }
bool is_case_ignorable(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_CASE_IGNORABLE); }

size_t upper_utf8(char32_t c, char* out) {
  if (!u_hasBinaryProperty(UChar32(c), UCHAR_CHANGES_WHEN_UPPERCASED)) return encode_utf8(c, out);
  return convert_utf8(c, out, u_strToUpper);
}

}  // namespace ml::unicode
