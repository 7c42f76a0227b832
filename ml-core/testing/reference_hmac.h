// HMAC-SHA-256 written out plainly (FIPS 180-4, RFC 2104), for tests that check
// the crypto backend's answers against a computation that shares no code with
// any backend. Slow and simple on purpose; test support only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace ml::testing {

// Buffers input in 64-byte blocks and compresses each full one into h_. finish feeds the padding
// through update, so one object yields one digest.
class ReferenceSha256 {
 public:
  void update(ByteView data) {
    for (uint8_t b : data) {
      block_[fill_++] = b;
      if (fill_ == 64) {
        compress();
        fill_ = 0;
      }
    }
    bits_ += uint64_t(data.size()) * 8;
  }

  std::array<uint8_t, 32> finish() {
    // Taken before padding, because the update calls below add the padding to bits_ too.
    const uint64_t bits = bits_;
    const uint8_t one = 0x80, zero = 0;
    update(ByteView(&one, 1));
    while (fill_ != 56) update(ByteView(&zero, 1));
    uint8_t len[8];
    // The bit length, most significant byte first; this update completes the block and compresses
    // it.
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    update(ByteView(len, 8));
    std::array<uint8_t, 32> out;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h_[i] >> (24 - 8 * j));
    return out;
  }

 private:
  // Every call passes n between 2 and 25, so neither shift reaches 32.
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    // The block's bytes are read as 16 big-endian words, and the remaining 48 are derived from
    // them.
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
             uint32_t(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    // The block's result is added into the running state, wrapping modulo 2^32.
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
  }

  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  size_t fill_ = 0;
  uint64_t bits_ = 0;
};

// A key longer than the 64-byte block is hashed to 32 bytes first; a shorter or empty key is
// zero-padded to 64.
inline std::array<uint8_t, 32> reference_hmac_sha256(ByteView key, ByteView message) {
  uint8_t k[64] = {};
  if (key.size() > 64) {
    ReferenceSha256 h;
    h.update(key);
    const auto d = h.finish();
    std::memcpy(k, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  // The inner pass hashes the key XOR 0x36, then the message. The outer pass hashes the key XOR
  // 0x5c, then the 32-byte inner digest.
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  ReferenceSha256 inner;
  inner.update(ByteView(pad, 64));
  inner.update(message);
  const auto inner_digest = inner.finish();
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  ReferenceSha256 outer;
  outer.update(ByteView(pad, 64));
  outer.update(ByteView(inner_digest.data(), inner_digest.size()));
  return outer.finish();
}

}  // namespace ml::testing
