// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439) in the sealed form
// nonce(12) || ciphertext || tag(16), and the detached form used by backups.
// Also AES-256-GCM, used to protect saved credentials on this device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "platform/env.h"

namespace ml {

inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;
inline constexpr size_t SEAL_OVERHEAD = 28;

using Nonce = std::array<uint8_t, NONCE_LEN>;

// Seals under a fresh random nonce drawn from env.
EResult<Bytes> seal(const SecretKey& key, ByteView plaintext, ByteView aad, Env& env);
// CiphertextTooShort {28, len} or DecryptionFailed; no plaintext on failure.
EResult<Bytes> open_sealed(const SecretKey& key, ByteView sealed, ByteView aad);

// "ml-core:record-aad:" || id (LE), 27 bytes.
std::array<uint8_t, 27> record_aad(uint64_t id);

// Ciphertext || tag with a caller-supplied nonce and empty associated data.
Bytes seal_detached(const SecretKey& key, const Nonce& nonce, ByteView plaintext);
// Nothing on a short input or a tag mismatch.
std::optional<Bytes> open_detached(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag);

// AES-256-GCM, 96-bit nonce, 128-bit tag, no associated data: ciphertext || tag.
Bytes aes256gcm_seal(const SecretKey& key, const Nonce& nonce, ByteView plaintext);
std::optional<Bytes> aes256gcm_open(const SecretKey& key, const Nonce& nonce, ByteView ciphertext_and_tag);

}  // namespace ml
