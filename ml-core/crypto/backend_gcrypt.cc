// The crypto backend on Windows (and in a test on Linux): ChaCha20-Poly1305,
// AES-256-GCM, HMAC-SHA-256 and Argon2id, all through libgcrypt, the one
// library for these that Debian builds for the Windows target.
#include <gcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/backend.h"
#include "crypto/hmac.h"
#include "crypto/wipe.h"

namespace ml {
namespace {

// libgcrypt's memory goes through these, so every block it frees (Argon2's
// working memory above all, 64 MiB of passphrase-derived state) is wiped
// first whatever the library itself does. Each block carries its size in a
// header in front of it.
constexpr size_t kHeader = alignof(std::max_align_t);

void* wiping_alloc(size_t n) {
  auto* p = static_cast<uint8_t*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  return p + kHeader;
}

void wiping_free(void* user) {
  if (user == nullptr) return;
  auto* p = static_cast<uint8_t*>(user) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  secure_wipe(user, n);
  std::free(p);
}

void* wiping_realloc(void* user, size_t n) {
  void* fresh = wiping_alloc(n);
  if (fresh == nullptr || user == nullptr) return fresh;
  size_t old;
  std::memcpy(&old, static_cast<uint8_t*>(user) - kHeader, sizeof old);
  std::memcpy(fresh, user, std::min(old, n));
  wiping_free(user);
  return fresh;
}

// Nothing is locked in memory on any system this backend serves; the wiping
// above is what keeps secrets from outliving their use.
int never_secure(const void*) { return 0; }

// libgcrypt must be set up once per process before its first use; every entry
// point below passes through here (a function-local static, so concurrent first
// calls are safe).
void ensure_ready() {
  static const bool ready = [] {
    gcry_set_allocation_handler(wiping_alloc, wiping_alloc, never_secure, wiping_realloc, wiping_free);
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) std::abort();
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// Owns one cipher handle for the length of a single call; closing it wipes the
// key schedule libgcrypt derived from our key.
class CipherHandle {
 public:
  explicit CipherHandle(crypto_backend::Aead cipher) {
    const bool chacha = cipher == crypto_backend::Aead::kChaCha20Poly1305;
    if (gcry_cipher_open(&hd_, chacha ? GCRY_CIPHER_CHACHA20 : GCRY_CIPHER_AES256,
                         chacha ? GCRY_CIPHER_MODE_POLY1305 : GCRY_CIPHER_MODE_GCM, 0) != 0)
      hd_ = nullptr;
  }
  ~CipherHandle() { gcry_cipher_close(hd_); }
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  gcry_cipher_hd_t get() const { return hd_; }

 private:
  gcry_cipher_hd_t hd_ = nullptr;
};

// Keys the handle, takes the associated data and announces that the next
// en- or decryption is the last one (libgcrypt's rule for AEAD modes).
bool start(gcry_cipher_hd_t hd, const SecretKey& key, const uint8_t* nonce, ByteView aad) {
  static constexpr uint8_t kNothing = 0;
  return hd != nullptr && gcry_cipher_setkey(hd, key.data(), SecretKey::size()) == 0 &&
         gcry_cipher_setiv(hd, nonce, 12) == 0 &&
         gcry_cipher_authenticate(hd, aad.empty() ? &kNothing : aad.data(), aad.size()) == 0 &&
         gcry_cipher_final(hd) == 0;
}

// Argon2's jobs (one per lane and slice) run on at most `threads` threads, the
// caller's among them, each taking the next job until none are left.
struct JobRunner {
  struct Job {
    gcry_kdf_job_fn_t fn;
    void* priv;
  };
  uint32_t threads = 1;
  std::vector<Job> jobs;
  bool failed = false;

  static int dispatch(void* self, gcry_kdf_job_fn_t fn, void* priv) {
    auto* runner = static_cast<JobRunner*>(self);
    try {
      runner->jobs.push_back({fn, priv});
    } catch (const std::bad_alloc&) {
      runner->failed = true;
      return -1;
    }
    return 0;
  }

  static int wait_all(void* self) {
    auto* runner = static_cast<JobRunner*>(self);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < runner->jobs.size(); i = next++) runner->jobs[i].fn(runner->jobs[i].priv);
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min<size_t>(runner->threads, runner->jobs.size());
    for (size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only make it slower
      }
    }
    work();
    for (auto& t : helpers) t.join();
    runner->jobs.clear();
    return runner->failed ? -1 : 0;
  }
};

}  // namespace

namespace crypto_backend {

bool aead_encrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad, ByteView plaintext,
                  uint8_t* ct_out, uint8_t* tag_out) {
  ensure_ready();
  CipherHandle hd(cipher);
  if (!start(hd.get(), key, nonce, aad)) return false;
  if (!plaintext.empty() &&
      gcry_cipher_encrypt(hd.get(), ct_out, plaintext.size(), plaintext.data(), plaintext.size()) != 0)
    return false;
  return gcry_cipher_gettag(hd.get(), tag_out, 16) == 0;
}

bool aead_decrypt(Aead cipher, const SecretKey& key, const uint8_t* nonce, ByteView aad, ByteView ciphertext,
                  const uint8_t* tag, uint8_t* pt_out) {
  ensure_ready();
  CipherHandle hd(cipher);
  if (!start(hd.get(), key, nonce, aad)) return false;
  if (!ciphertext.empty() &&
      gcry_cipher_decrypt(hd.get(), pt_out, ciphertext.size(), ciphertext.data(), ciphertext.size()) != 0)
    return false;
  // checktag compares in constant time.
  return gcry_cipher_checktag(hd.get(), tag, 16) == 0;
}

bool argon2id(const Argon2idInput& in, uint32_t threads, uint8_t* out) {
  ensure_ready();
  const unsigned long params[4] = {SecretKey::size(), in.iterations, in.memory_kib, in.parallelism};
  // libgcrypt takes a null passphrase for a missing one; the empty passphrase
  // hashes like any other, so it gets a real (if empty) buffer.
  static constexpr uint8_t kEmpty = 0;
  gcry_kdf_hd_t hd = nullptr;
  if (gcry_kdf_open(&hd, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4,
                    in.passphrase.empty() ? &kEmpty : in.passphrase.data(),
                    in.passphrase.size(), in.salt.data(), in.salt.size(),
                    in.secret.empty() ? nullptr : in.secret.data(), in.secret.size(),
                    in.ad.empty() ? nullptr : in.ad.data(), in.ad.size()) != 0)
    return false;
  JobRunner runner;
  runner.threads = std::max<uint32_t>(1, threads);
  const gcry_kdf_thread_ops_t ops{&runner, &JobRunner::dispatch, &JobRunner::wait_all};
  const bool ok = gcry_kdf_compute(hd, &ops) == 0 && gcry_kdf_final(hd, SecretKey::size(), out) == 0;
  // Closing frees the working memory, through wiping_free.
  gcry_kdf_close(hd);
  if (!ok) secure_wipe(out, SecretKey::size());
  return ok;
}

void hmac_sha256(ByteView key, ByteView a, ByteView b, uint8_t* out) {
  ensure_ready();
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) std::abort();
  if (gcry_md_setkey(hd, key.data(), key.size()) != 0) std::abort();
  gcry_md_write(hd, a.data(), a.size());
  gcry_md_write(hd, b.data(), b.size());
  const unsigned char* digest = gcry_md_read(hd, GCRY_MD_SHA256);
  if (digest == nullptr) std::abort();
  std::memcpy(out, digest, PreparedHmacSha256::kMacSize);
  gcry_md_close(hd);  // wipes the key pads and the digest
}

}  // namespace crypto_backend

// One keyed HMAC handle; each message works on a copy of it, so the prepared
// state is only ever read and concurrent calls do not meet.
struct PreparedHmacSha256::States {
  gcry_md_hd_t keyed = nullptr;
  ~States() { gcry_md_close(keyed); }
};

PreparedHmacSha256::PreparedHmacSha256(ByteView key) : states_(std::make_unique<States>()) {
  ensure_ready();
  if (gcry_md_open(&states_->keyed, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) std::abort();
  if (gcry_md_setkey(states_->keyed, key.data(), key.size()) != 0) std::abort();
}

PreparedHmacSha256::~PreparedHmacSha256() = default;

void PreparedHmacSha256::mac(ByteView message, uint8_t* out) const {
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_copy(&hd, states_->keyed) != 0) std::abort();
  gcry_md_write(hd, message.data(), message.size());
  const unsigned char* digest = gcry_md_read(hd, GCRY_MD_SHA256);
  if (digest == nullptr) std::abort();
  std::memcpy(out, digest, kMacSize);
  gcry_md_close(hd);
}

}  // namespace ml
