// Base64: the encoder, the strict reader's exact complaints (and which one
// wins when a text has several faults), and the lenient import reader.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <vector>

#include <random>

namespace ml {
namespace {

struct Case {
  std::string_view input;
  std::string_view decoded;  // bytes, when `error` is empty
  std::string_view error;
};

TEST(Base64EncodeTest, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [plain, encoded] : cases) EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
}

TEST(Base64CanonicalTest, AcceptsExactlyTheCanonicalTexts) {
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA==", "ABCD", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"AAAAAAAAAAAAAAAA", std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12), ""},  // 16 symbols
      {"AAAAAAAAAAAAAAAAAAAA", std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15), ""},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_canonical(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(as_chars(*r), c.decoded) << c.input;
  }
}

TEST(Base64CanonicalTest, RefusesWithTheExactText) {
  const Case cases[] = {
      // Bytes outside the alphabet, wherever they stand.
      {" QUJD", "", "Invalid symbol 32, offset 0."},
      {"QU\nJD", "", "Invalid symbol 10, offset 2."},
      {"QUJD\nQUJD", "", "Invalid symbol 10, offset 4."},
      {"QUJD\n", "", "Invalid symbol 10, offset 4."},
      {"QU-D", "", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
      {"QU_D", "", "Invalid symbol 95, offset 2."},
      {"QUJ\xc3", "", "Invalid symbol 195, offset 3."},
      {"QQ\n=", "", "Invalid symbol 10, offset 2."},
      // A stray byte that leaves one byte over is named before any earlier fault.
      {"\nQUJDQUJ\n", "", "Invalid symbol 10, offset 8."},
      // "=" where no padding may stand: in a group before the last, in the first
      // two places of the last group, or followed by a symbol. The first
      // misplaced "=" is named.
      {"QQ==QUJD", "", "Invalid symbol 61, offset 2."},
      {"====", "", "Invalid symbol 61, offset 0."},
      {"A===", "", "Invalid symbol 61, offset 1."},
      {"=QUJ", "", "Invalid symbol 61, offset 0."},
      {"QUJD=", "", "Invalid symbol 61, offset 4."},
      {"QUJD==", "", "Invalid symbol 61, offset 4."},
      {"QUJD====", "", "Invalid symbol 61, offset 4."},
      {"QQ===", "", "Invalid symbol 61, offset 2."},  // overflows into a fifth byte
      {"QUI==", "", "Invalid symbol 61, offset 3."},
      {"QQ=A", "", "Invalid symbol 61, offset 2."},
      {"QQ=\n", "", "Invalid symbol 61, offset 2."},
      {"QUJDQ=", "", "Invalid symbol 61, offset 5."},
      // One lone symbol in the last group, no padding: the text's length.
      {"Q", "", "Invalid input length: 1"},
      {"QUJDQ", "", "Invalid input length: 5"},
      {"QUJDQUJDQ", "", "Invalid input length: 9"},
      // Padding missing or short where the length needs it.
      {"QQ", "", "Invalid padding"},
      {"QUI", "", "Invalid padding"},
      {"QQ=", "", "Invalid padding"},
      {"QUJDQUI", "", "Invalid padding"},
      // Unused low bits of the last symbol set.
      {"QR==", "", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "", "Invalid last symbol 74, offset 2."},
      {"QUJDQUJ=", "", "Invalid last symbol 74, offset 6."},
      {"//==", "", "Invalid last symbol 47, offset 1."},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_canonical(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// The quick check agrees with the reader on every text of up to six bytes
// drawn from symbols, padding and a stranger, at every place.
TEST(Base64CanonicalTest, QuickCheckAgreesWithTheReader) {
  const std::string alphabet = "AQRw+/=\n";
  for (size_t len = 0; len <= 6; ++len) {
    std::vector<size_t> digit(len, 0);
    for (;;) {
      std::string text;
      for (size_t d : digit) text += alphabet[d];
      ASSERT_EQ(is_canonical_base64(text), base64_decode_canonical(text).ok()) << text;
      size_t k = 0;
      while (k < len && ++digit[k] == alphabet.size()) digit[k++] = 0;
      if (k == len) break;
    }
  }
}

TEST(Base64CanonicalTest, RoundTripsEveryLengthAndRefusesAltering) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (auto& b : data) b = uint8_t(rng());
    std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto strict = base64_decode_canonical(text);
    ASSERT_TRUE(strict.ok()) << text;
    EXPECT_EQ(*strict, data);
    auto lenient = base64_decode_lenient(text);
    ASSERT_TRUE(lenient.ok());
    EXPECT_EQ(*lenient, data);
    if (n % 3 != 0) {
      // Dropping the padding is refused by the strict reader only.
      std::string bare = text.substr(0, text.find('='));
      EXPECT_FALSE(base64_decode_canonical(bare).ok()) << bare;
      EXPECT_EQ(*base64_decode_lenient(bare), data);
    }
  }
}

TEST(Base64LenientTest, ImportReaderCases) {
  const Case cases[] = {
      {"QUJD", "ABC", ""},
      {"QUJD==", "ABC", ""},
      {"QUJD====", "ABC", ""},
      {"QUJDR", "ABC", ""},   // a lone last symbol is ignored
      {"QUI", "AB", ""},
      {"QQ", "A", ""},
      {"QR==", "A", ""},      // unused low bits ignored
      {"", "", ""},
      {"=", "", ""},
      {"QU JD", "", "invalid base64 character: ' '"},
      {"QU=JD", "", "invalid base64 character: '='"},
      {"=QUJD", "", "invalid base64 character: '='"},
      {"QU-D", "", "invalid base64 character: '-'"},
      // Escapes chosen for bytes that would not show on one line.
      {"QUJD\n", "", "invalid base64 character: '\\n'"},
      {"QU\r\n", "", "invalid base64 character: '\\r'"},
      {"\tQUJD", "", "invalid base64 character: '\\t'"},
      {std::string_view("QU\0D", 4), "", "invalid base64 character: '\\0'"},
      {"QU\x7f", "", "invalid base64 character: '\\u{7f}'"},
      {"QU\x1b", "", "invalid base64 character: '\\u{1b}'"},
      {"QU\xa0", "", "invalid base64 character: '\\u{a0}'"},
      {"QU'", "", "invalid base64 character: '\\''"},
      {"QU\\", "", "invalid base64 character: '\\\\'"},
      // Other bytes from 0xA1 up show as the Latin-1 character of that code.
      {"QU\xe9", "", "invalid base64 character: '\xc3\xa9'"},
      {"\xc3\xa9", "", "invalid base64 character: '\xc3\x83'"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_lenient(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      EXPECT_EQ(as_chars(*r), c.decoded) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace ml
