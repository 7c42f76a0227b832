// The tokenizer's Unicode facts from ICU.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uversion.h>

#include "search/unicode_props.h"

namespace ml::unicode {

std::string_view version() { return U_UNICODE_VERSION; }

bool is_word_char(char32_t c) {
  const UChar32 cp = UChar32(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Handing u_strToLower a string of just this character gives it no
// neighbours to look at, so no context rule applies.
size_t lower_utf8(char32_t c, char* out) {
  constexpr int32_t kMaxLowerUnits = int32_t(kMaxLowerBytes / 4);
  const UChar32 cp = UChar32(c);
  if (!u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) return encode_utf8(c, out);
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  UChar dst[kMaxLowerUnits];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, kMaxLowerUnits, src, src_len, "", &err);
  if (U_FAILURE(err) || n > kMaxLowerUnits) return encode_utf8(c, out);
  size_t len = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 lowered;
    U16_NEXT(dst, i, n, lowered);
    len += encode_utf8(char32_t(lowered), out + len);
  }
  return len;
}

}  // namespace ml::unicode
