// Master key and subkey derivation: published vectors, cost checks, and the
// properties the database relies on (determinism, separation of purposes).
#include "crypto/kdf.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/reference_hmac.h"
#include "testing/hex.h"

namespace ml {
namespace {

using ml::testing::from_hex;

Bytes key_bytes(const SecretKey& k) { return Bytes(k.view().begin(), k.view().end()); }

KdfParams small_params() {
  KdfParams p;
  for (size_t i = 0; i < p.salt.size(); ++i) p.salt[i] = uint8_t(i);
  p.memory_kib = 64;
  p.iterations = 1;
  p.parallelism = 2;
  return p;
}

TEST(Argon2idTest, MatchesReferenceImplementationVector) {
  // Reference implementation's argon2id v19 vector: t=2, m=2^16, p=1.
  auto key = argon2id(as_bytes("password"), as_bytes("somesalt"), 65536, 2, 1);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key_bytes(*key), from_hex("09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"));
}

TEST(Argon2idTest, MatchesRfc9106VectorWithSecretAndAssociatedData) {
  Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  auto key = internal::argon2id_keyed(password, salt, secret, ad, 32, 3, 4);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key_bytes(*key), from_hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

TEST(Argon2idTest, CostChecksRefuseBeforeHashing) {
  const struct {
    uint32_t memory_kib, iterations, parallelism;
    bool accepted;
  } cases[] = {
      {64, 1, 0, false},          // no lanes
      {64, 0, 1, false},          // no passes
      {7, 1, 1, false},           // below the absolute minimum
      {31, 1, 4, false},          // below 8 KiB per lane
      {32, 1, 4, true},           // exactly 8 KiB per lane
      {8, 1, 1, true},            // the absolute minimum
      // Lanes beyond 24 bits; the memory is large enough for them, so only
      // the lane limit can refuse (and nothing is allocated).
      {0xFFFFFFFF, 1, 0x1000000, false},
      // 8 x lanes overflows 32 bits if computed carelessly.
      {0x7FFFFFF8, 1, 0x0FFFFFFF, false},
  };
  for (const auto& c : cases) {
    KdfParams p = small_params();
    p.memory_kib = c.memory_kib;
    p.iterations = c.iterations;
    p.parallelism = c.parallelism;
    auto key = derive_master_key(as_bytes("pass"), p);
    EXPECT_EQ(key.ok(), c.accepted) << "m=" << c.memory_kib << " t=" << c.iterations << " p=" << c.parallelism;
    if (!key.ok()) {
      EXPECT_EQ(key.error().to_string(), "key derivation failed");
    }
  }
}

TEST(Argon2idTest, HashFailureIsKeyDerivation) {
  // Salts under 8 bytes are refused (as libargon2 does), with the same error.
  auto key = argon2id(as_bytes("pass"), as_bytes("short"), 64, 1, 1);
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().is(ErrorKind::KeyDerivation));
}

TEST(MasterKeyTest, DeterministicAndSensitiveToEveryInput) {
  const KdfParams base = small_params();
  auto reference = derive_master_key(as_bytes("correct horse"), base);
  ASSERT_TRUE(reference.ok());
  auto again = derive_master_key(as_bytes("correct horse"), base);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(key_bytes(*reference), key_bytes(*again));

  KdfParams salt = base; salt.salt[31] ^= 1;
  KdfParams memory = base; memory.memory_kib += 8;
  KdfParams passes = base; passes.iterations += 1;
  KdfParams lanes = base; lanes.parallelism = 1;
  for (const KdfParams& p : {salt, memory, passes, lanes}) {
    auto other = derive_master_key(as_bytes("correct horse"), p);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(key_bytes(*reference), key_bytes(*other));
  }
  auto other_pass = derive_master_key(as_bytes("correct horse "), base);
  ASSERT_TRUE(other_pass.ok());
  EXPECT_NE(key_bytes(*reference), key_bytes(*other_pass));
  EXPECT_TRUE(derive_master_key({}, base).ok());  // the empty passphrase hashes like any other
}

TEST(MasterKeyTest, NewParamsHaveDefaultCostsAndFreshSalt) {
  KdfParams a = new_kdf_params(default_env());
  KdfParams b = new_kdf_params(default_env());
  EXPECT_EQ(a.memory_kib, 65536u);
  EXPECT_EQ(a.iterations, 3u);
  EXPECT_EQ(a.parallelism, 4u);
  EXPECT_NE(a.salt, b.salt);
}

TEST(SubkeyTest, MatchesHkdfExpandVector) {
  // RFC 5869 test case 1: the first 32 bytes of the OKM are T(1).
  SecretKey prk(from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5").data());
  SecretKey okm = derive_subkey(prk, from_hex("f0f1f2f3f4f5f6f7f8f9"));
  EXPECT_EQ(key_bytes(okm), from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"));
}

TEST(SubkeyTest, IndexAndRecordKeysAreHmacOverTheirInfo) {
  Bytes master_bytes(32);
  for (size_t i = 0; i < 32; ++i) master_bytes[i] = uint8_t(0xA0 + i);
  SecretKey master(master_bytes.data());

  auto hmac_of = [&](Bytes msg) {
    msg.push_back(0x01);
    const auto out = testing::reference_hmac_sha256(master_bytes, msg);
    return Bytes(out.begin(), out.end());
  };
  Bytes record1 = to_bytes("ml-core:record:");
  append_le64(record1, 1);
  Bytes record_max = to_bytes("ml-core:record:");
  append_le64(record_max, UINT64_MAX);

  EXPECT_EQ(key_bytes(index_key(master)), hmac_of(to_bytes("ml-core:index")));
  EXPECT_EQ(key_bytes(record_key(master, 1)), hmac_of(record1));
  EXPECT_EQ(key_bytes(record_key(master, UINT64_MAX)), hmac_of(record_max));
  EXPECT_EQ(key_bytes(derive_subkey(master, {})), hmac_of({}));

  Bytes k1 = key_bytes(record_key(master, 1)), k2 = key_bytes(record_key(master, 2));
  Bytes ki = key_bytes(index_key(master));
  EXPECT_NE(k1, k2);
  EXPECT_NE(k1, ki);
  EXPECT_NE(k2, ki);
}

}  // namespace
}  // namespace ml
