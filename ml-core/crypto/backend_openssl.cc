// The crypto backend on Linux: ChaCha20-Poly1305, AES-256-GCM and HMAC through
// OpenSSL, Argon2id through libargon2.
//
// OpenSSL 3 marks the low-level SHA-256 calls deprecated, but copying a
// SHA256_CTX is a plain struct copy, about twice as fast per message as
// EVP_MD_CTX_copy_ex from prepared EVP contexts, and the search index hashes
// every distinct word of the database at each opening.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "crypto/backend.h"
#include "crypto/hmac.h"
#include "crypto/wipe.h"
#include "platform/memory.h"

namespace ml {
namespace crypto_backend {
namespace {

// EVP updates take int lengths; larger inputs are fed in pieces.
constexpr size_t kMaxUpdate = size_t(1) << 30;

// Fetched once: the algorithm objects carry no key material, and an implicit
// fetch on every record operation would dominate the cost of small records.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) std::abort();
  return c;
}
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c == nullptr) std::abort();
  return c;
}
const EVP_CIPHER* evp_cipher(Aead cipher) {
  return cipher == Aead::kChaCha20Poly1305 ? chacha20_poly1305() : aes_256_gcm();
}

// The algorithm object holds no key material, so one fetch serves every call.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

// Owns one EVP context for the length of a single call. Freeing it cleanses
// the key schedule OpenSSL copied from our key, on every return path.
class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Feeds `in` through EncryptUpdate/DecryptUpdate; `out` null means associated data.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, size_t n, uint8_t* out) {
  while (n > 0) {
    int chunk = int(std::min(n, kMaxUpdate));
    int written = 0;
    int rc = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, chunk)
                     : EVP_DecryptUpdate(ctx, out, &written, in, chunk);
    if (rc != 1) return false;
    // Both ciphers are stream-like: every input byte comes out at once.
    if (out != nullptr && written != chunk) return false;
    in += chunk;
    if (out != nullptr) out += chunk;
    n -= size_t(chunk);
  }
  return true;
}

// libargon2 wants non-const pointers although it only reads (the password is
// cleared only on request, and no flag asks for it).
uint8_t* mutable_ptr(ByteView v) { return const_cast<uint8_t*>(v.data()); }

}  // namespace

bool aead_encrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad, ByteView plaintext,
                  uint8_t* ct_out, uint8_t* tag_out) {
  CipherCtx ctx;
  if (ctx.get() == nullptr) return false;
  if (EVP_EncryptInit_ex2(ctx.get(), evp_cipher(cipher), key.data(), nonce, nullptr) != 1) return false;
  if (!update(ctx.get(), true, aad.data(), aad.size(), nullptr)) return false;
  if (!update(ctx.get(), true, plaintext.data(), plaintext.size(), ct_out)) return false;
  uint8_t tail[16];
  int tail_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag_out) == 1;
}

bool aead_decrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad, ByteView ciphertext,
                  const uint8_t* tag, uint8_t* pt_out) {
  CipherCtx ctx;
  if (ctx.get() == nullptr) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), evp_cipher(cipher), key.data(), nonce, nullptr) != 1) return false;
  if (!update(ctx.get(), false, aad.data(), aad.size(), nullptr)) return false;
  if (!update(ctx.get(), false, ciphertext.data(), ciphertext.size(), pt_out)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1) return false;
  uint8_t tail[16];
  int tail_len = 0;
  return EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) == 1 && tail_len == 0;
}

bool argon2id(const Argon2idInput& in, uint32_t threads, uint8_t* out) {
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = uint32_t(SecretKey::size());
  ctx.pwd = mutable_ptr(in.passphrase);
  ctx.pwdlen = uint32_t(in.passphrase.size());
  ctx.salt = mutable_ptr(in.salt);
  ctx.saltlen = uint32_t(in.salt.size());
  ctx.secret = in.secret.empty() ? nullptr : mutable_ptr(in.secret);
  ctx.secretlen = uint32_t(in.secret.size());
  ctx.ad = in.ad.empty() ? nullptr : mutable_ptr(in.ad);
  ctx.adlen = uint32_t(in.ad.size());
  ctx.t_cost = in.iterations;
  ctx.m_cost = in.memory_kib;
  ctx.lanes = in.parallelism;
  ctx.threads = threads;
  ctx.version = ARGON2_VERSION_13;
  // The memory blocks (64 MiB by default) come from a working area of their
  // own, on huge pages where offered: filling them 4 KiB page by page would
  // cost more faults than the derivation costs work. libargon2 wipes the
  // blocks before it hands them back.
  ctx.allocate_cbk = [](uint8_t** memory, size_t bytes) {
    *memory = map_work_area(bytes);
    return *memory != nullptr ? int(ARGON2_OK) : int(ARGON2_MEMORY_ALLOCATION_ERROR);
  };
  ctx.free_cbk = [](uint8_t* memory, size_t bytes) { unmap_work_area(memory, bytes); };
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

void hmac_sha256(ByteView key, ByteView a, ByteView b, uint8_t* out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  size_t written = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, a.data(), a.size()) == 1 && EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
            EVP_MAC_final(ctx, out, &written, PreparedHmacSha256::kMacSize) == 1 &&
            written == PreparedHmacSha256::kMacSize;
  // Freeing the context cleanses the HMAC key pads it derived from the key.
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    secure_wipe(out, PreparedHmacSha256::kMacSize);
    std::abort();
  }
}

}  // namespace crypto_backend

struct PreparedHmacSha256::States {
  SHA256_CTX inner;  // after absorbing key ^ ipad
  SHA256_CTX outer;  // after absorbing key ^ opad
  ~States() { secure_wipe(this, sizeof *this); }
};

namespace {

constexpr size_t kBlock = 64;

void absorb_padded_key(SHA256_CTX& ctx, const uint8_t* key, size_t key_len, uint8_t pad) {
  uint8_t block[kBlock];
  std::memset(block, pad, kBlock);
  for (size_t i = 0; i < key_len; ++i) block[i] ^= key[i];
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  secure_wipe(block, kBlock);
}

}  // namespace

PreparedHmacSha256::PreparedHmacSha256(ByteView key) : states_(std::make_unique<States>()) {
  uint8_t hashed[SHA256_DIGEST_LENGTH];
  const uint8_t* k = key.data();
  size_t k_len = key.size();
  if (k_len > kBlock) {
    SHA256(key.data(), key.size(), hashed);
    k = hashed;
    k_len = sizeof hashed;
  }
  absorb_padded_key(states_->inner, k, k_len, 0x36);
  absorb_padded_key(states_->outer, k, k_len, 0x5c);
  secure_wipe(hashed, sizeof hashed);
}

PreparedHmacSha256::~PreparedHmacSha256() = default;

void PreparedHmacSha256::mac(ByteView message, uint8_t* out) const {
  SHA256_CTX ctx = states_->inner;
  SHA256_Update(&ctx, message.data(), message.size());
  SHA256_Final(out, &ctx);
  ctx = states_->outer;
  SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
  SHA256_Final(out, &ctx);
  secure_wipe(&ctx, sizeof ctx);
}

}  // namespace ml
