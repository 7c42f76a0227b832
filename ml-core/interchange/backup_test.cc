// Encrypted backup text. Each real seal or open pays one 64 MiB Argon2id
// derivation, so the text forms are checked through the pure blob parser and
// only a handful of cases go through the cipher.
#include "interchange/backup.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace ml {
namespace {

const std::string kDoc = "{\n  \"format\": \"marrowlark-export\",\n  \"records\": [\"h\xc3\xa9\"]\n}";
const Bytes kPass = to_bytes("correct horse");

std::string body_of(const std::string& v1_text) { return v1_text.substr(std::string("ML-ENCRYPTED:").size()); }

void expect_import_error(const EResult<std::string>& r, const std::string& detail) {
  ASSERT_FALSE(r.ok()) << "expected " << detail;
  EXPECT_EQ(r.error().to_string(), "import format error: " + detail);
}

// Two backups of the same document, sealed once for the whole suite.
class BackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = seal_backup_text(kDoc, kPass, default_env());
    auto b = seal_backup_text(kDoc, kPass, default_env());
    ASSERT_TRUE(a.ok() && b.ok());
    sealed_a_ = new std::string(*a);
    sealed_b_ = new std::string(*b);
  }
  static void TearDownTestSuite() {
    delete sealed_a_;
    delete sealed_b_;
  }
  static const std::string& a() { return *sealed_a_; }
  static const std::string& b() { return *sealed_b_; }

 private:
  static inline std::string* sealed_a_ = nullptr;
  static inline std::string* sealed_b_ = nullptr;
};

TEST_F(BackupTest, SealsFreshlyAndOpensInEveryTextForm) {
  ASSERT_TRUE(a().starts_with("ML-ENCRYPTED:"));
  auto blob_a = base64_decode_canonical(body_of(a()));
  auto blob_b = base64_decode_canonical(body_of(b()));
  ASSERT_TRUE(blob_a.ok() && blob_b.ok());
  EXPECT_EQ(blob_a->size(), 60 + kDoc.size());
  // Fresh salt and nonce: no shared prefix, and the ciphertexts differ too.
  EXPECT_FALSE(std::equal(blob_a->begin(), blob_a->begin() + 44, blob_b->begin()));
  EXPECT_FALSE(std::equal(blob_a->begin() + 44, blob_a->end(), blob_b->begin() + 44));

  auto opened_a = open_backup_text(" \r\n\t" + a() + "\xe3\x80\x80\n", kPass);  // ends with U+3000
  ASSERT_TRUE(opened_a.ok()) << opened_a.error().to_string();
  EXPECT_EQ(*opened_a, kDoc);
  const std::string v2 = "ML-ENCRYPTED:2:0badc0de:" + base64_encode(to_bytes(R"({"title":"x","count":9})")) + ":" +
                         body_of(b());
  auto opened_b = open_backup_text(v2, kPass);
  ASSERT_TRUE(opened_b.ok()) << opened_b.error().to_string();
  EXPECT_EQ(*opened_b, kDoc);
}

TEST_F(BackupTest, RefusesTheWrongPassphraseAndAlteredText) {
  // Passphrases are taken byte for byte: a trailing space makes another passphrase.
  expect_import_error(open_backup_text(a(), to_bytes("correct horse ")), "password errata o file corrotto");

  Bytes blob = base64_decode_canonical(body_of(a())).value();
  blob[50] ^= 0x01;
  expect_import_error(open_backup_text("ML-ENCRYPTED:" + base64_encode(blob), kPass),
                      "password errata o file corrotto");
}

TEST(BackupPlaintextTest, RefusesPlaintextThatIsNotUtf8) {
  auto sealed = seal_backup_text("{\xff}", kPass, default_env());
  ASSERT_TRUE(sealed.ok());
  expect_import_error(open_backup_text(*sealed, kPass), "payload non UTF-8");
}

TEST(BackupBlobTest, FindsTheBodyInEveryAcceptedForm) {
  Bytes blob(75);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 7);
  const std::string body = base64_encode(blob);
  const std::string header = base64_encode(to_bytes(R"({"title":"marrowlark export","app":"0.1.0"})"));
  const std::string texts[] = {
      "ML-ENCRYPTED:" + body,
      "\n  ML-ENCRYPTED:" + body + " \t\r\n",
      "\xc2\xa0ML-ENCRYPTED: \n" + body + "\xe2\x80\xa8",  // NBSP, LINE SEPARATOR
      body,
      "  " + body + "\n",
      "ML-ENCRYPTED:2:0123abcd:" + header + ":" + body,
      "ML-ENCRYPTED:2:not hex at all:not base64 either:" + body,
      "ML-ENCRYPTED:2:::" + body,
  };
  for (const std::string& t : texts) {
    auto r = parse_backup_blob(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().to_string();
    EXPECT_EQ(*r, blob) << t;
  }
}

TEST(BackupBlobTest, RefusesMalformedTextsBeforeAnyKeyIsDerived) {
  const std::string body = base64_encode(Bytes(60, 0xAB));
  const std::string short_body = base64_encode(Bytes(59, 0xAB));
  // detail == nullopt-like "" means: must start with "base64: ".
  const struct {
    std::string text;
    std::string detail;
  } cases[] = {
      {"ML-ENCRYPTED:2:0123abcd:" + body, "formato v2 malformato"},
      {"ML-ENCRYPTED:2:" + body, "formato v2 malformato"},
      {"ML-ENCRYPTED:2:", "formato v2 malformato"},
      {"ML-ENCRYPTED:2:a:b:c:" + body, ""},                         // a third colon stays in the body
      {"ML-ENCRYPTED:2:a:b: " + body, ""},                          // the v2 body is not trimmed again
      {"ML-ENCRYPTED:" + body.substr(0, 40) + "\n" + body.substr(40), ""},  // broken across lines
      {"ML-ENCRYPTED:" + body.substr(0, body.size() - 1), ""},     // padding cut
      {"ML-ENCRYPTED:" + body + "=", ""},
      {"ML-ENCRYPTED:QUJD=QUJD", ""},
      {"ML-ENCRYPTED:ABCD\xff", ""},                                 // not UTF-8
      {"ML-ENCRYPTED:" + short_body, "blob troppo corto"},
      {short_body, "blob troppo corto"},
      {"", "blob troppo corto"},
      {"ML-ENCRYPTED:", "blob troppo corto"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_backup_blob(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // open_backup_text stops at the same point, with the same message.
    auto opened = open_backup_text(c.text, kPass);
    ASSERT_FALSE(opened.ok()) << c.text;
    EXPECT_EQ(opened.error().to_string(), parsed.error().to_string());
    EXPECT_TRUE(parsed.error().is(ErrorKind::ImportFormat));
    if (c.detail.empty()) {
      EXPECT_TRUE(parsed.error().detail().starts_with("base64: ")) << c.text << ": " << parsed.error().to_string();
    } else {
      EXPECT_EQ(parsed.error().detail(), c.detail) << c.text;
    }
  }
  EXPECT_TRUE(parse_backup_blob("ML-ENCRYPTED:" + body).ok());  // exactly 60 bytes is enough
}

}  // namespace
}  // namespace ml
