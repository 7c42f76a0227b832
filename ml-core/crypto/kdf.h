// Key derivation: the passphrase's master key (Argon2id) and the per-purpose
// subkeys expanded from it (HKDF-SHA-256 expand, one block).
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "platform/env.h"

namespace ml {

struct KdfParams {
  std::array<uint8_t, 32> salt{};
  uint32_t memory_kib = 65536;
  uint32_t iterations = 3;
  uint32_t parallelism = 4;

  bool operator==(const KdfParams&) const = default;
};

inline constexpr uint32_t DEFAULT_MEMORY_KIB = 65536;
inline constexpr uint32_t DEFAULT_ITERATIONS = 3;
inline constexpr uint32_t DEFAULT_PARALLELISM = 4;

// Fresh random salt and the default costs.
KdfParams new_kdf_params(Env& env);

// Argon2id v0x13 over the passphrase; KeyDerivation when the costs are unusable
// (checked before hashing) or the hash fails. Runs min(lanes, cores) threads;
// the result does not depend on the thread count.
EResult<SecretKey> derive_master_key(ByteView passphrase, const KdfParams& params);

// The same hash with explicit costs (used by the backup key, which has its own costs).
EResult<SecretKey> argon2id(ByteView passphrase, ByteView salt, uint32_t memory_kib,
                            uint32_t iterations, uint32_t parallelism);

namespace internal {
// The hash with Argon2's optional secret value and associated data, which
// marrowlark never sets; kept reachable so the published reference vectors,
// which do set them, can check the whole path above.
EResult<SecretKey> argon2id_keyed(ByteView passphrase, ByteView salt, ByteView secret, ByteView ad,
                                  uint32_t memory_kib, uint32_t iterations, uint32_t parallelism);
}  // namespace internal

// HMAC-SHA-256(master, info || 0x01): HKDF-Expand to 32 bytes with the master key as PRK.
SecretKey derive_subkey(const SecretKey& master, ByteView info);
SecretKey index_key(const SecretKey& master);                 // info "ml-core:index"
SecretKey record_key(const SecretKey& master, uint64_t id);   // info "ml-core:record:" || id (LE)

}  // namespace ml
