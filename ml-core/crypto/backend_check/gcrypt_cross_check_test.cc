// The libgcrypt backend (Windows' crypto) against the libraries Linux's build
// uses, on inputs of many sizes: what one seals the other opens, and both
// derive the same keys. Built on Linux only, linked with the libgcrypt backend.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "crypto/kdf.h"

namespace ml {
namespace {

// Keeps only the low 8 bits of each draw; the fixed seeds used below make every run test the same
// inputs.
Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// OpenSSL's one-shot AEAD with empty associated data: ciphertext || tag.
Bytes openssl_seal(const char* cipher, const SecretKey& key, const Nonce& nonce, ByteView plaintext) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + TAG_LEN);
  // Each update or final call overwrites n with its own byte count; the tag is written at
  // plaintext.size() whatever n ends up as.
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, c, key.data(), nonce.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), int(plaintext.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(TAG_LEN), out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

TEST(GcryptCrossCheck, AeadAgreesWithOpenSslBothWays) {
  std::mt19937 rng(18);
  // Lengths straddle the 16-byte AES block and the 64-byte ChaCha20 block; 70000 exceeds what a
  // 16-bit length could hold.
  for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 255, 4096, 70000}) {
    const Bytes key_bytes = random_bytes(rng, 32), pt = random_bytes(rng, len), n = random_bytes(rng, 12);
    const SecretKey key(key_bytes.data());
    Nonce nonce;
    std::copy(n.begin(), n.end(), nonce.begin());

    const Bytes chacha = seal_detached(key, nonce, pt);
    EXPECT_EQ(chacha, openssl_seal("ChaCha20-Poly1305", key, nonce, pt)) << len;
    // The other direction: OpenSSL seals, this build's backend opens.
    EXPECT_EQ(open_detached(key, nonce, openssl_seal("ChaCha20-Poly1305", key, nonce, pt)), pt) << len;

    const Bytes gcm = aes256gcm_seal(key, nonce, pt);
    EXPECT_EQ(gcm, openssl_seal("AES-256-GCM", key, nonce, pt)) << len;
    EXPECT_EQ(aes256gcm_open(key, nonce, openssl_seal("AES-256-GCM", key, nonce, pt)), pt) << len;
  }
}

TEST(GcryptCrossCheck, Argon2idAgreesWithLibargon2) {
  std::mt19937 rng(9106);
  struct Costs {
    uint32_t memory_kib, iterations, parallelism;
  };
  // segment = memory / (4 * lanes): 8 KiB on one lane gives 2-block segments, and 96 KiB on 12
  // lanes gives 2 as well.
  for (Costs c : {Costs{8, 1, 1}, Costs{64, 2, 2}, Costs{256, 3, 4}, Costs{1024, 1, 3}, Costs{96, 4, 12}}) {
    // The empty passphrase takes a path of its own in this backend.
    for (const Bytes& pass : {random_bytes(rng, 1 + rng() % 40), Bytes()}) {
      // Salts of 8 to 31 bytes.
      const Bytes salt = random_bytes(rng, 8 + rng() % 24);
      auto key = argon2id(pass, salt, c.memory_kib, c.iterations, c.parallelism);
      ASSERT_TRUE(key.ok());
      uint8_t want[32];
      // libargon2's raw call takes no secret or associated data, so those stay empty on this side
      // as well.
      ASSERT_EQ(argon2id_hash_raw(c.iterations, c.memory_kib, c.parallelism, pass.data(), pass.size(),
                                  salt.data(), salt.size(), want, sizeof want),
                ARGON2_OK);
      EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), Bytes(want, want + 32))
          << c.memory_kib << " KiB, passphrase of " << pass.size();
    }
  }
}

TEST(GcryptCrossCheck, HmacAgreesWithOpenSsl) {
  std::mt19937 rng(4231);
  // Keys of 64 and 65 bytes sit on either side of SHA-256's 64-byte block; HMAC hashes a longer
  // key before it is used, so both branches are compared.
  for (size_t key_len : {0, 1, 32, 64, 65, 200}) {
    const Bytes key = random_bytes(rng, key_len), msg = random_bytes(rng, rng() % 300);
    uint8_t want[32];
    unsigned want_len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), want, &want_len);
    uint8_t got[32];
    // The prepared handle is keyed once and then MACs a single message, unlike the two-part
    // backend call.
    PreparedHmacSha256(key).mac(msg, got);
    EXPECT_EQ(Bytes(got, got + 32), Bytes(want, want + 32)) << key_len;
  }
}

}  // namespace
}  // namespace ml
