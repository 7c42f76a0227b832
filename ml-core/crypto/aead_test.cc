// Sealing and opening: RFC 8439 and GCM reference vectors through the public
// calls, the sealed layout, and every way opening must refuse.
#include "crypto/aead.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace ml {
namespace {

using ml::testing::from_hex;

// Joins the views in order, e.g. nonce, ciphertext, tag into one sealed buffer.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) append(out, p);
  return out;
}

// The system Env, except that the random source hands out a fixed nonce.
class FixedNonceEnv : public EnvWrapper {
 public:
  // Wraps the default Env, so only random_bytes behaves differently.
  explicit FixedNonceEnv(Bytes nonce) : EnvWrapper(default_env()), nonce_(std::move(nonce)) {}
  // The assertion fails the test if seal asks for any amount other than the fixed nonce's length,
  // which pins seal to drawing exactly one nonce of 12 bytes.
  void random_bytes(uint8_t* out, size_t n) override {
    ASSERT_EQ(n, nonce_.size());
    std::memcpy(out, nonce_.data(), n);
  }

 private:
  Bytes nonce_;
};

SecretKey key_from_hex(std::string_view hex) { return SecretKey(from_hex(hex).data()); }

// Bytes first, first+1, ..., wrapping as uint8_t, so test_key(1) and test_key(2) differ in every
// byte.
SecretKey test_key(uint8_t first) {
  uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = uint8_t(first + i);
  return SecretKey(b);
}

// RFC 8439 §2.8.2.
struct Rfc8439 {
  SecretKey key = key_from_hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  Bytes nonce = from_hex("070000004041424344454647");
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes ciphertext = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  Bytes tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(SealTest, Rfc8439VectorBothDirections) {
  Rfc8439 v;
  FixedNonceEnv env(v.nonce);
  auto sealed = seal(v.key, v.plaintext, v.aad, env);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, concat({v.nonce, v.ciphertext, v.tag}));

  auto opened = open_sealed(v.key, concat({v.nonce, v.ciphertext, v.tag}), v.aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, v.plaintext);
}

// Sizes sit around the 64-byte ChaCha20 block, including the empty plaintext, and each is sealed
// twice from the real random source.
TEST(SealTest, LayoutAndFreshNonces) {
  SecretKey key = test_key(1);
  auto aad = record_aad(3);
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 1024u}) {
    Bytes plaintext(n, 0x5A);
    auto a = seal(key, plaintext, aad, default_env());
    auto b = seal(key, plaintext, aad, default_env());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), n + SEAL_OVERHEAD);
    // Two seals of the same input must have drawn different nonces, otherwise they would share key
    // stream.
    EXPECT_NE(Bytes(a->begin(), a->begin() + NONCE_LEN), Bytes(b->begin(), b->begin() + NONCE_LEN));
    for (const Bytes& s : {*a, *b}) {
      auto opened = open_sealed(key, s, aad);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(OpenSealedTest, ShortInputsReportNeedAndGot) {
  SecretKey key = test_key(1);
  // The largest of these, 27, is one byte short of SEAL_OVERHEAD.
  for (size_t n : {0u, 1u, 12u, 27u}) {
    auto r = open_sealed(key, Bytes(n), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "ciphertext is too short: need at least 28 bytes, got " + std::to_string(n));
  }
}

// The sealed note is 19 + 28 = 47 bytes, so the loop flips one bit in each of the nonce,
// ciphertext and tag bytes.
TEST(OpenSealedTest, AnyChangedByteWrongKeyOrWrongIdFails) {
  SecretKey key = test_key(1);
  auto sealed = seal(key, to_bytes("note of record five"), record_aad(5), default_env());
  ASSERT_TRUE(sealed.ok());
  for (size_t i = 0; i < sealed->size(); ++i) {
    Bytes damaged = *sealed;
    damaged[i] ^= 0x01;
    auto r = open_sealed(key, damaged, record_aad(5));
    ASSERT_FALSE(r.ok()) << "byte " << i;
    EXPECT_EQ(r.error().to_string(), "decryption failed: authentication tag mismatch");
  }
  EXPECT_TRUE(open_sealed(key, *sealed, record_aad(6)).error().is(ErrorKind::DecryptionFailed));
  EXPECT_TRUE(open_sealed(test_key(2), *sealed, record_aad(5)).error().is(ErrorKind::DecryptionFailed));
  // At 46 bytes this is still above 28, so it reaches the tag check and fails as DecryptionFailed,
  // not as too short.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  EXPECT_TRUE(open_sealed(key, truncated, record_aad(5)).error().is(ErrorKind::DecryptionFailed));
  EXPECT_TRUE(open_sealed(key, *sealed, record_aad(5)).ok());
}

TEST(RecordAadTest, PrefixThenLittleEndianId) {
  auto aad = record_aad(1);
  EXPECT_EQ(Bytes(aad.begin(), aad.end()), concat({as_bytes("ml-core:record-aad:"), from_hex("0100000000000000")}));
  auto big = record_aad(0x0102030405060708ull);
  // Offset 19 skips the prefix; the reversed byte order shows the id is stored little-endian.
  EXPECT_EQ(Bytes(big.begin() + 19, big.end()), from_hex("0807060504030201"));
}

TEST(DetachedTest, MatchesRfcCipherWithEmptyAadAndRefusesDamage) {
  // With empty associated data the key stream is unchanged, so the
  // ciphertext part of the RFC vector must reappear; only the tag moves.
  Rfc8439 v;
  Nonce nonce;
  std::copy(v.nonce.begin(), v.nonce.end(), nonce.begin());
  Bytes out = seal_detached(v.key, nonce, v.plaintext);
  ASSERT_EQ(out.size(), v.plaintext.size() + TAG_LEN);
  EXPECT_EQ(Bytes(out.begin(), out.end() - TAG_LEN), v.ciphertext);
  // The RFC tag also covers that vector's associated data, so with empty associated data the tag
  // must differ.
  EXPECT_NE(Bytes(out.end() - TAG_LEN, out.end()), v.tag);

  // And it is exactly the sealed form's body for the same nonce and empty AAD.
  FixedNonceEnv env(v.nonce);
  auto sealed = seal(v.key, v.plaintext, {}, env);
  ASSERT_TRUE(sealed.ok());
  // The detached output equals the sealed form with its 12-byte nonce removed.
  EXPECT_EQ(concat({v.nonce, out}), *sealed);

  auto opened = open_detached(v.key, nonce, out);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, v.plaintext);

  Bytes damaged = out;
  damaged.back() ^= 0x80;
  EXPECT_FALSE(open_detached(v.key, nonce, damaged).has_value());
  // Fifteen bytes cannot hold a 16-byte tag.
  EXPECT_FALSE(open_detached(v.key, nonce, Bytes(15)).has_value());
  Bytes empty_sealed = seal_detached(v.key, nonce, {});
  EXPECT_EQ(empty_sealed.size(), TAG_LEN);
  // An empty plaintext opens to an empty Bytes, not to nothing.
  EXPECT_EQ(open_detached(v.key, nonce, empty_sealed), Bytes{});
}

TEST(AesGcmTest, NistVectorsAndRefusal) {
  // The published GCM test cases 13 to 15 (256-bit keys, no AAD).
  const struct {
    const char *key, *iv, *plaintext, *ciphertext, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    SecretKey key = key_from_hex(c.key);
    Nonce nonce;
    Bytes iv = from_hex(c.iv);
    std::copy(iv.begin(), iv.end(), nonce.begin());
    Bytes expected = concat({from_hex(c.ciphertext), from_hex(c.tag)});
    EXPECT_EQ(aes256gcm_seal(key, nonce, from_hex(c.plaintext)), expected) << c.tag;
    EXPECT_EQ(aes256gcm_open(key, nonce, expected), from_hex(c.plaintext)) << c.tag;
    for (size_t i = 0; i < expected.size(); ++i) {
      Bytes damaged = expected;
      damaged[i] ^= 0x04;
      EXPECT_FALSE(aes256gcm_open(key, nonce, damaged).has_value()) << c.tag << " byte " << i;
    }
    // Dropping the first byte moves the boundary between ciphertext and tag, so opening must fail.
    EXPECT_FALSE(aes256gcm_open(key, nonce, Bytes(expected.begin() + 1, expected.end())).has_value());
  }
  SecretKey key = test_key(0);
  // Shorter than a tag, so the call is refused whatever the key and nonce.
  EXPECT_FALSE(aes256gcm_open(key, Nonce{}, Bytes(15)).has_value());
}

}  // namespace
}  // namespace ml
