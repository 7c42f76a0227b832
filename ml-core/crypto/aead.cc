// Sealed layouts and limits; the ciphers themselves come from the crypto backend.
#include "crypto/aead.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "crypto/backend.h"
#include "crypto/wipe.h"

namespace ml {
namespace {

using crypto_backend::Aead;

// RFC 8439 §2.8: 2^32 blocks of 64 bytes, the first one spent on the MAC key.
constexpr uint64_t kChaChaMaxPlaintext = 274877906880ull;

// Nineteen bytes, so together with the 8-byte id that record_aad appends it fills exactly the 27
// bytes its static_assert checks.
constexpr std::string_view kRecordAadPrefix = "ml-core:record-aad:";

// Used only after a failed tag check: the backend may already have written unauthenticated
// plaintext, which backend.h says the caller must wipe and drop.
void discard(Bytes& plaintext) {
  if (!plaintext.empty()) secure_wipe(plaintext.data(), plaintext.size());
  plaintext.clear();
}

std::optional<Bytes> seal_detached_with(Aead cipher, const SecretKey& key, const Nonce& nonce,
                                        ByteView plaintext) {
  // The same ciphertext || tag layout as the sealed form, minus the leading nonce; the tag starts
  // at offset plaintext.size().
  Bytes out(plaintext.size() + TAG_LEN);
  if (!crypto_backend::aead_encrypt(cipher, key, nonce.data(), {}, plaintext, out.data(),
                                    out.data() + plaintext.size()))
    return std::nullopt;
  return out;
}

std::optional<Bytes> open_detached_with(Aead cipher, const SecretKey& key, const Nonce& nonce,
                                        ByteView ciphertext_and_tag) {
  // Anything shorter than a tag cannot be opened; exactly 16 bytes is a valid empty plaintext
  // whose tag alone is checked.
  if (ciphertext_and_tag.size() < TAG_LEN) return std::nullopt;
  size_t n = ciphertext_and_tag.size() - TAG_LEN;
  Bytes plaintext(n);
  if (!crypto_backend::aead_decrypt(cipher, key, nonce.data(), {}, ciphertext_and_tag.first(n),
                                    ciphertext_and_tag.data() + n, plaintext.data())) {
    discard(plaintext);
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace

EResult<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad, Env& env) {
  // The limit is (2^32 - 1) * 64 = 274877906880 bytes, the key stream left once the first block
  // has gone to the MAC key.
  if (plaintext.size() > kChaChaMaxPlaintext) return EngineError::decryption_failed();
  // Layout nonce(12) || ciphertext || tag(16): a 5-byte plaintext gives 33 bytes, with ciphertext
  // at 12..16 and tag at 17..32.
  Bytes out(SEAL_OVERHEAD + plaintext.size());
  uint8_t* nonce = out.data();
  uint8_t* ct = nonce + NONCE_LEN;
  // The nonce is drawn straight into the output, so the sealed bytes carry the exact nonce that
  // encrypted them.
  env.random_bytes(nonce, NONCE_LEN);
  if (!crypto_backend::aead_encrypt(Aead::kChaCha20Poly1305, key, nonce, aad, plaintext, ct,
                                    ct + plaintext.size()))
    return EngineError::decryption_failed();
  return out;
}

EResult<Bytes> open_sealed(const SecretKey& key, ByteView sealed, ByteView aad) {
  // A 27-byte input reports need 28, got 27; exactly 28 bytes passes with n = 0, leaving just the
  // tag to check.
  if (sealed.size() < SEAL_OVERHEAD) return EngineError::ciphertext_too_short(SEAL_OVERHEAD, sealed.size());
  size_t n = sealed.size() - SEAL_OVERHEAD;
  // For a 33-byte input n = 5: ciphertext is bytes 12..16 and the tag follows it at 17..32.
  ByteView ciphertext = sealed.subspan(NONCE_LEN, n);
  Bytes plaintext(n);
  if (!crypto_backend::aead_decrypt(Aead::kChaCha20Poly1305, key, sealed.data(), aad, ciphertext,
                                    ciphertext.data() + n, plaintext.data())) {
    discard(plaintext);
    return EngineError::decryption_failed();
  }
  return plaintext;
}

std::array<uint8_t, 27> record_aad(uint64_t id) {
  static_assert(kRecordAadPrefix.size() + 8 == 27);
  std::array<uint8_t, 27> aad;
  std::memcpy(aad.data(), kRecordAadPrefix.data(), kRecordAadPrefix.size());
  // Little-endian, so id 1 fills bytes 19..26 with 01 00 00 00 00 00 00 00.
  store_le64(aad.data() + kRecordAadPrefix.size(), id);
  return aad;
}

Bytes seal_detached(const SecretKey& key, const Nonce& nonce, ByteView plaintext) {
  // The counter would wrap and reuse key stream; there is no error to return.
  if (plaintext.size() > kChaChaMaxPlaintext) std::abort();
  auto out = seal_detached_with(Aead::kChaCha20Poly1305, key, nonce, plaintext);
  // Only an allocation failure inside the library or a plaintext beyond the
  // cipher's limit gets here; the backup writer never comes near either.
  if (!out) std::abort();
  return std::move(*out);
}

std::optional<Bytes> open_detached(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag) {
  return open_detached_with(Aead::kChaCha20Poly1305, key, nonce, ciphertext_and_tag);
}

Bytes aes256gcm_seal(const SecretKey& key, const Nonce& nonce, ByteView plaintext) {
  auto out = seal_detached_with(Aead::kAes256Gcm, key, nonce, plaintext);
  if (!out) std::abort();  // as for seal_detached: no reachable failure
  return std::move(*out);
}

std::optional<Bytes> aes256gcm_open(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag) {
  return open_detached_with(Aead::kAes256Gcm, key, nonce, ciphertext_and_tag);
}

}  // namespace ml
