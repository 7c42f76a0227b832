// The crypto backend on Windows (and in a test on Linux): ChaCha20-Poly1305,
// AES-256-GCM, HMAC-SHA-256 and Argon2id, all through libgcrypt, the one
// library for these that Debian builds for the Windows target.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <initializer_list>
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

// libgcrypt 1.10 refuses an empty passphrase for Argon2, but an empty
// passphrase hashes like any other. For that one case the hash is computed
// here, from the algorithm's definition (RFC 9106), with libgcrypt's BLAKE2b
// as its hash; lanes are filled one after another, which gives the same result
// as filling them at once. Linux's cross-check holds it to libargon2.
class Argon2idBlocks {
 public:
  static constexpr size_t kWords = 128;  // 1 KiB blocks of 64-bit words
  using Block = std::array<uint64_t, kWords>;

  static bool hash(const crypto_backend::Argon2idInput& in, uint8_t* out) {
    const uint32_t lanes = in.parallelism;
    const uint32_t segment = in.memory_kib / (4 * lanes);
    Argon2idBlocks a(lanes, segment, in.iterations);
    if (!a.allocate()) return false;
    uint8_t h0[72];
    if (!a.initial_hash(in, h0)) return false;
    bool ok = true;
    for (uint32_t lane = 0; lane < lanes && ok; ++lane) {
      for (uint32_t i = 0; i < 2 && ok; ++i) {
        store_le32(h0 + 64, i);
        store_le32(h0 + 68, lane);
        uint8_t bytes[1024];
        ok = long_hash(ByteView(h0, sizeof h0), bytes, sizeof bytes);
        Block& b = a.at(lane, i);
        for (size_t w = 0; w < kWords; ++w) b[w] = load_le64(bytes + 8 * w);
        secure_wipe(bytes, sizeof bytes);
      }
    }
    secure_wipe(h0, sizeof h0);
    for (uint32_t pass = 0; pass < in.iterations && ok; ++pass)
      for (uint32_t slice = 0; slice < 4; ++slice)
        for (uint32_t lane = 0; lane < lanes; ++lane) a.fill_segment(pass, lane, slice);
    if (ok) {
      Block last = a.at(0, a.lane_length_ - 1);
      for (uint32_t lane = 1; lane < lanes; ++lane)
        for (size_t w = 0; w < kWords; ++w) last[w] ^= a.at(lane, a.lane_length_ - 1)[w];
      uint8_t bytes[1024];
      for (size_t w = 0; w < kWords; ++w) store_le64(bytes + 8 * w, last[w]);
      ok = long_hash(ByteView(bytes, sizeof bytes), out, SecretKey::size());
      secure_wipe(bytes, sizeof bytes);
      secure_wipe(last.data(), sizeof last);
    }
    return ok;
  }

  ~Argon2idBlocks() {
    if (!memory_.empty()) secure_wipe(memory_.data(), memory_.size() * sizeof(Block));
  }

 private:
  Argon2idBlocks(uint32_t lanes, uint32_t segment, uint32_t passes)
      : lanes_(lanes), segment_(segment), lane_length_(4 * segment), passes_(passes) {}

  bool allocate() {
    try {
      memory_.resize(size_t(lanes_) * lane_length_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  Block& at(uint32_t lane, uint32_t index) { return memory_[size_t(lane) * lane_length_ + index]; }

  static void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  }
  static void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
  }
  static uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }

  // BLAKE2b with a digest of `n` bytes (32 or 64 here) over the parts.
  static bool blake2b(size_t n, std::initializer_list<ByteView> parts, uint8_t* out) {
    gcry_md_hd_t hd = nullptr;
    if (gcry_md_open(&hd, n == 64 ? GCRY_MD_BLAKE2B_512 : GCRY_MD_BLAKE2B_256, 0) != 0) return false;
    for (ByteView p : parts) gcry_md_write(hd, p.data(), p.size());
    const unsigned char* d = gcry_md_read(hd, 0);
    if (d != nullptr) std::memcpy(out, d, n);
    gcry_md_close(hd);
    return d != nullptr;
  }

  // H0: the parameters and every input, each input after its length.
  bool initial_hash(const crypto_backend::Argon2idInput& in, uint8_t* h0) const {
    uint8_t params[24];
    const uint32_t values[6] = {lanes_, uint32_t(SecretKey::size()), in.memory_kib, passes_, 0x13, 2};
    for (int i = 0; i < 6; ++i) store_le32(params + 4 * i, values[i]);
    uint8_t lens[4][4];
    const ByteView inputs[4] = {in.passphrase, in.salt, in.secret, in.ad};
    for (int i = 0; i < 4; ++i) store_le32(lens[i], uint32_t(inputs[i].size()));
    return blake2b(64,
                   {ByteView(params, 24), ByteView(lens[0], 4), inputs[0], ByteView(lens[1], 4), inputs[1],
                    ByteView(lens[2], 4), inputs[2], ByteView(lens[3], 4), inputs[3]},
                   h0);
  }

  // H': a digest of any length from BLAKE2b (RFC 9106 section 3.3).
  static bool long_hash(ByteView input, uint8_t* out, size_t n) {
    uint8_t len[4];
    store_le32(len, uint32_t(n));
    if (n <= 64) return blake2b(n, {ByteView(len, 4), input}, out);
    uint8_t v[64];
    if (!blake2b(64, {ByteView(len, 4), input}, v)) return false;
    size_t done = 0;
    while (n - done > 64) {
      std::memcpy(out + done, v, 32);
      done += 32;
      if (!blake2b(64, {ByteView(v, 64)}, v)) return false;
    }
    std::memcpy(out + done, v, n - done);
    secure_wipe(v, sizeof v);
    return true;
  }

  static uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
  static uint64_t mul_add(uint64_t a, uint64_t b) { return a + b + 2 * (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu); }

  static void gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = mul_add(a, b); d = rotr(d ^ a, 32);
    c = mul_add(c, d); b = rotr(b ^ c, 24);
    a = mul_add(a, b); d = rotr(d ^ a, 16);
    c = mul_add(c, d); b = rotr(b ^ c, 63);
  }

  // The permutation P over sixteen words given by their indices.
  static void permute(Block& r, const size_t (&i)[16]) {
    gb(r[i[0]], r[i[4]], r[i[8]], r[i[12]]);
    gb(r[i[1]], r[i[5]], r[i[9]], r[i[13]]);
    gb(r[i[2]], r[i[6]], r[i[10]], r[i[14]]);
    gb(r[i[3]], r[i[7]], r[i[11]], r[i[15]]);
    gb(r[i[0]], r[i[5]], r[i[10]], r[i[15]]);
    gb(r[i[1]], r[i[6]], r[i[11]], r[i[12]]);
    gb(r[i[2]], r[i[7]], r[i[8]], r[i[13]]);
    gb(r[i[3]], r[i[4]], r[i[9]], r[i[14]]);
  }

  // next = G(prev, ref), XORed into what `next` held when `keep` is set.
  static void compress(const Block& prev, const Block& ref, Block& next, bool keep) {
    Block r, z;
    for (size_t w = 0; w < kWords; ++w) r[w] = prev[w] ^ ref[w];
    z = r;
    for (size_t row = 0; row < 8; ++row) {
      size_t i[16];
      for (size_t k = 0; k < 16; ++k) i[k] = 16 * row + k;
      permute(z, i);
    }
    for (size_t col = 0; col < 8; ++col) {
      size_t i[16];
      for (size_t k = 0; k < 8; ++k) {
        i[2 * k] = 2 * col + 16 * k;
        i[2 * k + 1] = 2 * col + 16 * k + 1;
      }
      permute(z, i);
    }
    for (size_t w = 0; w < kWords; ++w) next[w] = (keep ? next[w] : 0) ^ z[w] ^ r[w];
  }

  void fill_segment(uint32_t pass, uint32_t lane, uint32_t slice) {
    const bool independent = pass == 0 && slice < 2;  // Argon2id: Argon2i addressing first
    Block zero{}, input{}, addresses{};
    auto next_addresses = [&] {
      ++input[6];
      compress(zero, input, addresses, false);
      compress(zero, addresses, addresses, false);
    };
    if (independent) {
      const uint64_t fields[6] = {pass, lane, slice, uint64_t(lanes_) * lane_length_, passes_, 2};
      for (int k = 0; k < 6; ++k) input[k] = fields[k];
    }
    uint32_t start = 0;
    if (pass == 0 && slice == 0) {
      start = 2;
      if (independent) next_addresses();
    }
    for (uint32_t i = start; i < segment_; ++i) {
      const uint32_t index = slice * segment_ + i;
      const uint32_t prev = index == 0 ? lane_length_ - 1 : index - 1;
      uint64_t pseudo;
      if (independent) {
        if (i % kWords == 0) next_addresses();
        pseudo = addresses[i % kWords];
      } else {
        pseudo = at(lane, prev)[0];
      }
      uint32_t ref_lane = uint32_t((pseudo >> 32) % lanes_);
      if (pass == 0 && slice == 0) ref_lane = lane;
      const bool same_lane = ref_lane == lane;
      uint32_t area;
      if (pass == 0) {
        area = slice == 0 ? i - 1 : same_lane ? slice * segment_ + i - 1 : slice * segment_ - (i == 0 ? 1 : 0);
      } else {
        area = same_lane ? lane_length_ - segment_ + i - 1 : lane_length_ - segment_ - (i == 0 ? 1 : 0);
      }
      uint64_t rel = pseudo & 0xFFFFFFFFu;
      rel = (rel * rel) >> 32;
      rel = area - 1 - ((uint64_t(area) * rel) >> 32);
      const uint32_t first = pass == 0 ? 0 : slice == 3 ? 0 : (slice + 1) * segment_;
      const uint32_t ref_index = uint32_t((first + rel) % lane_length_);
      compress(at(lane, prev), at(ref_lane, ref_index), at(lane, index), pass > 0);
    }
  }

  uint32_t lanes_, segment_, lane_length_, passes_;
  std::vector<Block> memory_;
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
  if (in.passphrase.empty()) return Argon2idBlocks::hash(in, out);
  const unsigned long params[4] = {SecretKey::size(), in.iterations, in.memory_kib, in.parallelism};
  gcry_kdf_hd_t hd = nullptr;
  if (gcry_kdf_open(&hd, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, params, 4, in.passphrase.data(),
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
