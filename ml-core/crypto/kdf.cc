// Master key (Argon2id through libargon2) and subkey expansion (one HMAC block).
#include "crypto/kdf.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "platform/memory.h"

namespace ml {
namespace {

constexpr uint32_t kMaxLanes = 0xFFFFFF;
constexpr uint32_t kMinMemoryKibPerLane = 8;

// The costs are checked here rather than left to libargon2 so that a damaged
// meta page is refused before anything is allocated.
bool costs_usable(uint32_t memory_kib, uint32_t iterations, uint32_t parallelism) {
  if (parallelism < 1 || parallelism > kMaxLanes) return false;
  if (iterations < 1) return false;
  return memory_kib >= kMinMemoryKibPerLane &&
         uint64_t(memory_kib) >= uint64_t(kMinMemoryKibPerLane) * parallelism;
}

constexpr std::string_view kIndexInfo = "ml-core:index";
constexpr std::string_view kRecordInfoPrefix = "ml-core:record:";

// The algorithm object holds no key material, so one fetch serves every call.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) std::abort();
  return mac;
}

bool fits_u32(ByteView v) { return v.size() <= std::numeric_limits<uint32_t>::max(); }

// libargon2 wants non-const pointers although it only reads (the password is
// cleared only on request, and no flag asks for it).
uint8_t* mutable_ptr(ByteView v) { return const_cast<uint8_t*>(v.data()); }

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

  // Lanes are part of the hash; threads only share out the work, so capping
  // them by the machine never changes the key.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  uint32_t threads = std::min<uint32_t>(parallelism, cores);

  SecretKey key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = uint32_t(SecretKey::size());
  ctx.pwd = mutable_ptr(passphrase);
  ctx.pwdlen = uint32_t(passphrase.size());
  ctx.salt = mutable_ptr(salt);
  ctx.saltlen = uint32_t(salt.size());
  ctx.secret = secret.empty() ? nullptr : mutable_ptr(secret);
  ctx.secretlen = uint32_t(secret.size());
  ctx.ad = ad.empty() ? nullptr : mutable_ptr(ad);
  ctx.adlen = uint32_t(ad.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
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

  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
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
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  size_t written = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, master.data(), SecretKey::size(), params) == 1 &&
            EVP_MAC_update(ctx, info.data(), info.size()) == 1 &&
            EVP_MAC_update(ctx, &kFirstBlock, 1) == 1 &&
            EVP_MAC_final(ctx, out.data(), &written, SecretKey::size()) == 1 &&
            written == SecretKey::size();
  // Freeing the context cleanses the HMAC key pads it derived from the master key.
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    // Only an allocation failure inside the library gets here; there is no
    // error to report for an expansion that is defined never to fail.
    out.wipe();
    std::abort();
  }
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
