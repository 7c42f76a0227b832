// UTF-8: strict validity, U+FFFD per maximal subpart, the decoder's fault
// texts, and White_Space trimming.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string encode(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Replaces each '#' of a pattern with U+FFFD.
std::string with_fffd(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') out += kFffd;
    else out += c;
  }
  return out;
}

TEST(Utf8Test, EveryScalarValueIsValidAndSurrogatesAreNot) {
  std::string all;
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string s = encode(c);
    bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    ASSERT_EQ(is_valid_utf8(as_bytes(s)), !surrogate) << std::hex << c;
    if (!surrogate) all += s;
  }
  EXPECT_TRUE(is_valid_utf8(as_bytes(all)));
  EXPECT_EQ(utf8_lossy(as_bytes(all)), all);
  EXPECT_EQ(utf8_error_text(as_bytes(all)), std::nullopt);
}

TEST(Utf8Test, IllFormedInputFaultTextAndReplacement) {
  const struct {
    std::string_view input;
    std::string_view lossy;  // '#' marks U+FFFD
    std::string_view error;
  } cases[] = {
      // The Unicode Standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a###b#c##d",
       "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xED\xA0\x80", "###", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xC0\xAF", "##", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong
      {"\xE0\x80\xAF", "###", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF0\x8F\xBF\xBF", "####", "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong
      {"\xF4\x90\x80\x80", "####", "invalid utf-8 sequence of 1 bytes from index 0"}, // > U+10FFFF
      {"\xF5\x80", "##", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "#", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "ab#", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3(", "#(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82(", "x#(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "#(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "#\xF0\x9F\x98\x80", "invalid utf-8 sequence of 3 bytes from index 0"},
      // Input ending inside a sequence that was valid so far: one replacement.
      {"\xC3", "#", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xE2\x82", "ok#", "incomplete utf-8 byte sequence from index 2"},
      {"\xF4\x8F\xBF", "#", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0", "#", "incomplete utf-8 byte sequence from index 0"},
      // ...but a second byte that already rules the sequence out is an invalid one.
      {"\xE0\x80", "##", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xBF", "##", "invalid utf-8 sequence of 1 bytes from index 0"},
      // The first fault decides the text even when a later one is incomplete.
      {"\x80\xC3", "##", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    ByteView in = as_bytes(c.input);
    EXPECT_FALSE(is_valid_utf8(in));
    std::string lossy = utf8_lossy(in);
    EXPECT_EQ(lossy, with_fffd(c.lossy)) << c.error;
    EXPECT_TRUE(is_valid_utf8(as_bytes(lossy)));
    EXPECT_EQ(utf8_error_text(in), std::string(c.error));
  }
}

TEST(Utf8Test, AllTwoByteInputsAgreeAcrossTheThreeCalls) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      uint8_t in[2] = {uint8_t(a), uint8_t(b)};
      bool valid = is_valid_utf8(in);
      ASSERT_EQ(valid, !utf8_error_text(in).has_value()) << a << " " << b;
      std::string lossy = utf8_lossy(in);
      ASSERT_TRUE(is_valid_utf8(as_bytes(lossy)));
      if (valid) {
        ASSERT_EQ(lossy, as_chars(in));
      }
    }
  }
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"a b\nc", "a b\nc"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                     // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},             // U+202F, U+205F, U+3000
      {"   ", ""},
      {"\xE3\x80\x80", ""},
      // Not White_Space: zero width space, BOM, U+180E, U+200B, next-line lookalikes.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"x\x1C", "x\x1C"},
      // Trailing bytes that end in a continuation but are no White_Space character.
      {" x\x80 ", "x\x80"},
      {" \x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"\xE3\x80 ", "\xE3\x80"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace ml
