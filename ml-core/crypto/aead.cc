// ChaCha20-Poly1305 and AES-256-GCM through OpenSSL's EVP interface.
#include "crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ml {
namespace {

// RFC 8439 §2.8: 2^32 blocks of 64 bytes, the first one spent on the MAC key.
constexpr uint64_t kChaChaMaxPlaintext = 274877906880ull;
// EVP updates take int lengths; larger inputs are fed in pieces.
constexpr size_t kMaxUpdate = size_t(1) << 30;

constexpr std::string_view kRecordAadPrefix = "ml-core:record-aad:";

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

// Encrypts `plaintext` into `ct_out` (same length) and writes the tag to `tag_out`.
bool aead_encrypt(const EVP_CIPHER* cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad,
                  ByteView plaintext, uint8_t* ct_out, uint8_t* tag_out) {
  CipherCtx ctx;
  if (ctx.get() == nullptr) return false;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) return false;
  if (!update(ctx.get(), true, aad.data(), aad.size(), nullptr)) return false;
  if (!update(ctx.get(), true, plaintext.data(), plaintext.size(), ct_out)) return false;
  uint8_t tail[16];
  int tail_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(TAG_LEN), tag_out) == 1;
}

// Decrypts into `pt_out` and checks the tag (OpenSSL compares in constant
// time). On false the caller must wipe and drop whatever reached `pt_out`.
bool aead_decrypt(const EVP_CIPHER* cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad,
                  ByteView ciphertext, const uint8_t* tag, uint8_t* pt_out) {
  CipherCtx ctx;
  if (ctx.get() == nullptr) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce, nullptr) != 1) return false;
  if (!update(ctx.get(), false, aad.data(), aad.size(), nullptr)) return false;
  if (!update(ctx.get(), false, ciphertext.data(), ciphertext.size(), pt_out)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(TAG_LEN), const_cast<uint8_t*>(tag)) != 1)
    return false;
  uint8_t tail[16];
  int tail_len = 0;
  return EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) == 1 && tail_len == 0;
}

void discard(Bytes& plaintext) {
  if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
  plaintext.clear();
}

std::optional<Bytes> seal_detached_with(const EVP_CIPHER* cipher, const SecretKey& key,
                                        const Nonce& nonce, ByteView plaintext) {
  Bytes out(plaintext.size() + TAG_LEN);
  if (!aead_encrypt(cipher, key, nonce.data(), {}, plaintext, out.data(), out.data() + plaintext.size()))
    return std::nullopt;
  return out;
}

std::optional<Bytes> open_detached_with(const EVP_CIPHER* cipher, const SecretKey& key,
                                        const Nonce& nonce, ByteView ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < TAG_LEN) return std::nullopt;
  size_t n = ciphertext_and_tag.size() - TAG_LEN;
  Bytes plaintext(n);
  if (!aead_decrypt(cipher, key, nonce.data(), {}, ciphertext_and_tag.first(n),
                    ciphertext_and_tag.data() + n, plaintext.data())) {
    discard(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace

EResult<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad, Env& env) {
  if (plaintext.size() > kChaChaMaxPlaintext) return EngineError::decryption_failed();
  Bytes out(SEAL_OVERHEAD + plaintext.size());
  uint8_t* nonce = out.data();
  uint8_t* ct = nonce + NONCE_LEN;
  env.random_bytes(nonce, NONCE_LEN);
  if (!aead_encrypt(chacha20_poly1305(), key, nonce, aad, plaintext, ct, ct + plaintext.size()))
    return EngineError::decryption_failed();
  return out;
}

EResult<Bytes> open_sealed(const SecretKey& key, ByteView sealed, ByteView aad) {
  if (sealed.size() < SEAL_OVERHEAD) return EngineError::ciphertext_too_short(SEAL_OVERHEAD, sealed.size());
  size_t n = sealed.size() - SEAL_OVERHEAD;
  ByteView ciphertext = sealed.subspan(NONCE_LEN, n);
  Bytes plaintext(n);
  if (!aead_decrypt(chacha20_poly1305(), key, sealed.data(), aad, ciphertext, ciphertext.data() + n,
                    plaintext.data())) {
    discard(plaintext);
    return EngineError::decryption_failed();
  }
  return plaintext;
}

std::array<uint8_t, 27> record_aad(uint64_t id) {
  static_assert(kRecordAadPrefix.size() + 8 == 27);
  std::array<uint8_t, 27> aad;
  std::memcpy(aad.data(), kRecordAadPrefix.data(), kRecordAadPrefix.size());
  store_le64(aad.data() + kRecordAadPrefix.size(), id);
  return aad;
}

Bytes seal_detached(const SecretKey& key, const Nonce& nonce, ByteView plaintext) {
  // The counter would wrap and reuse key stream; there is no error to return.
  if (plaintext.size() > kChaChaMaxPlaintext) std::abort();
  auto out = seal_detached_with(chacha20_poly1305(), key, nonce, plaintext);
  // Only an allocation failure inside the library or a plaintext beyond the
  // cipher's limit gets here; the backup writer never comes near either.
  if (!out) std::abort();
  return std::move(*out);
}

std::optional<Bytes> open_detached(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag) {
  return open_detached_with(chacha20_poly1305(), key, nonce, ciphertext_and_tag);
}

Bytes aes256gcm_seal(const SecretKey& key, const Nonce& nonce, ByteView plaintext) {
  auto out = seal_detached_with(aes_256_gcm(), key, nonce, plaintext);
  if (!out) std::abort();  // as for seal_detached: no reachable failure
  return std::move(*out);
}

std::optional<Bytes> aes256gcm_open(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag) {
  return open_detached_with(aes_256_gcm(), key, nonce, ciphertext_and_tag);
}

}  // namespace ml
