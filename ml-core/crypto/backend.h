// The primitives the crypto layer takes from a library. One file per library
// implements them (backend_openssl.cc, backend_gcrypt.cc) and the build picks
// one per system; aead.cc and kdf.cc hold everything that does not depend on
// the library (layouts, limits, cost checks), so both backends share it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "crypto/secret_key.h"

namespace ml::crypto_backend {

enum class Aead { kChaCha20Poly1305, kAes256Gcm };

// Encrypts `plaintext` into `ct_out` (same length) under a 12-byte nonce and
// writes the 16-byte tag to `tag_out`. False only on a failure inside the library.
[[nodiscard]] bool aead_encrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad,
                                ByteView plaintext, uint8_t* ct_out, uint8_t* tag_out);
// Decrypts into `pt_out` and checks the tag in constant time. On false the
// caller must wipe and drop whatever reached `pt_out`.
[[nodiscard]] bool aead_decrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad,
                                ByteView ciphertext, const uint8_t* tag, uint8_t* pt_out);

struct Argon2idInput {
  ByteView passphrase;
  ByteView salt;
  ByteView secret;  // may be empty
  ByteView ad;      // may be empty
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
};

// Argon2id v0x13 into the 32 bytes at `out`, with at most `threads` threads.
// The costs have been checked by the caller. The working memory is wiped
// before it is freed. False when the library refuses or cannot allocate.
[[nodiscard]] bool argon2id(const Argon2idInput& in, uint32_t threads, uint8_t* out);

// HMAC-SHA-256(key, a || b) into the 32 bytes at `out`. Aborts on a failure
// inside the library (an allocation): there is no error to report for a MAC.
void hmac_sha256(ByteView key, ByteView a, ByteView b, uint8_t* out);

}  // namespace ml::crypto_backend
