// Keyed term digests from prepared HMAC states (RFC 2104 with SHA-256).
//
// OpenSSL 3 marks the low-level SHA-256 calls deprecated, but copying a
// SHA256_CTX is a plain struct copy, about twice as fast per token as
// EVP_MD_CTX_copy_ex from prepared EVP contexts, and the index hashes every
// distinct word of the database at each opening.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "search/term_hasher.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace ml {

struct TermHasher::States {
  SHA256_CTX inner;  // after absorbing key ^ ipad
  SHA256_CTX outer;  // after absorbing key ^ opad
  ~States() { OPENSSL_cleanse(this, sizeof *this); }
};

namespace {

constexpr size_t kBlock = 64;

void absorb_padded_key(SHA256_CTX& ctx, const SecretKey& key, uint8_t pad) {
  uint8_t block[kBlock];
  std::memset(block, pad, kBlock);
  for (size_t i = 0; i < SecretKey::size(); ++i) block[i] ^= key.data()[i];
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  OPENSSL_cleanse(block, kBlock);
}

}  // namespace

TermHasher::TermHasher(const SecretKey& index_key) : states_(std::make_unique<States>()) {
  absorb_padded_key(states_->inner, index_key, 0x36);
  absorb_padded_key(states_->outer, index_key, 0x5c);
}

TermHasher::~TermHasher() = default;

void TermHasher::mac(std::string_view message, uint8_t* out) const {
  SHA256_CTX ctx = states_->inner;
  SHA256_Update(&ctx, message.data(), message.size());
  SHA256_Final(out, &ctx);
  ctx = states_->outer;
  SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
  SHA256_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

TermDigest TermHasher::digest(std::string_view token) const {
  uint8_t mac_bytes[SHA256_DIGEST_LENGTH];
  mac(token, mac_bytes);
  TermDigest d;
  std::memcpy(d.data(), mac_bytes, d.size());
  OPENSSL_cleanse(mac_bytes, sizeof mac_bytes);
  return d;
}

}  // namespace ml
