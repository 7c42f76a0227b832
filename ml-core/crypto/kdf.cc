// Master key (Argon2id) and subkey expansion (one HMAC block): the cost checks
// and info layouts; the hashing itself comes from the crypto backend.
#include "crypto/kdf.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "crypto/backend.h"

namespace ml {
namespace {

constexpr uint32_t kMaxLanes = 0xFFFFFF;
constexpr uint32_t kMinMemoryKibPerLane = 8;
constexpr size_t kMinSaltLen = 8;

// The costs are checked here rather than left to the library so that a damaged
// meta page is refused before anything is allocated.
bool costs_usable(uint32_t memory_kib, uint32_t iterations, uint32_t parallelism) {
  if (parallelism < 1 || parallelism > kMaxLanes) return false;
  if (iterations < 1) return false;
  return memory_kib >= kMinMemoryKibPerLane &&
         uint64_t(memory_kib) >= uint64_t(kMinMemoryKibPerLane) * parallelism;
}

constexpr std::string_view kIndexInfo = "ml-core:index";
constexpr std::string_view kRecordInfoPrefix = "ml-core:record:";

bool fits_u32(ByteView v) { return v.size() <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

KdfParams new_kdf_params(Env& env) {
  KdfParams params;
  env.random_bytes(params.salt.data(), params.salt.size());
  params.memory_kib = DEFAULT_MEMORY_KIB;
  params.iterations = DEFAULT_ITERATIONS;
  params.parallelism = DEFAULT_PARALLELISM;
  return params;
}

namespace internal {

EResult<SecretKey> argon2id_keyed(ByteView passphrase, ByteView salt, ByteView secret, ByteView ad,
                                  uint32_t memory_kib, uint32_t iterations, uint32_t parallelism) {
  if (!costs_usable(memory_kib, iterations, parallelism)) return EngineError::key_derivation();
  if (!fits_u32(passphrase) || !fits_u32(salt) || !fits_u32(secret) || !fits_u32(ad))
    return EngineError::key_derivation();
  // The reference library's floor; stated here so that every backend refuses alike.
  if (salt.size() < kMinSaltLen) return EngineError::key_derivation();

  // Lanes are part of the hash; threads only share out the work, so capping
  // them by the machine never changes the key.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  uint32_t threads = std::min<uint32_t>(parallelism, cores);

  SecretKey key;
  const crypto_backend::Argon2idInput input{passphrase, salt, secret, ad, memory_kib, iterations, parallelism};
  if (!crypto_backend::argon2id(input, threads, key.data())) {
    key.wipe();
    return EngineError::key_derivation();
  }
  return key;
}

}  // namespace internal

EResult<SecretKey> argon2id(ByteView passphrase, ByteView salt, uint32_t memory_kib,
                            uint32_t iterations, uint32_t parallelism) {
  return internal::argon2id_keyed(passphrase, salt, {}, {}, memory_kib, iterations, parallelism);
}

EResult<SecretKey> derive_master_key(ByteView passphrase, const KdfParams& params) {
  return argon2id(passphrase, ByteView(params.salt.data(), params.salt.size()), params.memory_kib,
                  params.iterations, params.parallelism);
}

SecretKey derive_subkey(const SecretKey& master, ByteView info) {
  // HKDF-Expand for a single block: T(1) = HMAC(PRK, info || 0x01), written
  // straight into the key so no other buffer ever holds it.
  static constexpr uint8_t kFirstBlock = 0x01;
  SecretKey out;
  crypto_backend::hmac_sha256(master.view(), info, ByteView(&kFirstBlock, 1), out.data());
  return out;
}

SecretKey index_key(const SecretKey& master) { return derive_subkey(master, as_bytes(kIndexInfo)); }

SecretKey record_key(const SecretKey& master, uint64_t id) {
  std::array<uint8_t, kRecordInfoPrefix.size() + 8> info;
  std::memcpy(info.data(), kRecordInfoPrefix.data(), kRecordInfoPrefix.size());
  store_le64(info.data() + kRecordInfoPrefix.size(), id);
  return derive_subkey(master, info);
}

}  // namespace ml
