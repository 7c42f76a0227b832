// SHA-256 through the system's CNG provider (bcrypt), which the engine already
// links for its random bytes; libgcrypt's digest would have to share that
// library's one-time set-up with the crypto backend.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "ml-desktop/cli/sha256.h"

namespace ml::desktop {
namespace {

class Provider {
 public:
  Provider() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) alg_ = nullptr;
  }
  ~Provider() {
    if (alg_ != nullptr) ::BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return alg_; }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
};

class Hash {
 public:
  explicit Hash(BCRYPT_ALG_HANDLE alg) {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg, &h_, nullptr, 0, nullptr, 0, 0))) h_ = nullptr;
  }
  ~Hash() {
    if (h_ != nullptr) ::BCryptDestroyHash(h_);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  BCRYPT_HASH_HANDLE get() const { return h_; }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
};

}  // namespace

std::array<uint8_t, 32> sha256(ByteView data) {
  // Hashing a buffer in memory fails only on a broken system; carrying on would
  // make every digest equal and the manifest unable to tell contents apart.
  Provider provider;
  if (provider.get() == nullptr) std::abort();
  Hash hash(provider.get());
  if (hash.get() == nullptr) std::abort();
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(data.size() - at, 1u << 30);  // the call takes a 32-bit length
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), const_cast<PUCHAR>(data.data() + at), ULONG(n), 0)))
      std::abort();
    at += n;
  }
  std::array<uint8_t, 32> d{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), d.data(), ULONG(d.size()), 0))) std::abort();
  return d;
}

}  // namespace ml::desktop
