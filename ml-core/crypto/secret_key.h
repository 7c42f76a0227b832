// SecretKey: 32 bytes of key material that wipe themselves when they die.
// Every key in marrowlark (master key, subkeys, backup keys, device keys) lives
// in one of these; copies are explicit and moves wipe the source.
#pragma once


#include <array>
#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "crypto/wipe.h"

namespace ml {

class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const uint8_t* src) { std::memcpy(bytes_.data(), src, kSize); }
  ~SecretKey() { wipe(); }

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
  }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }

  SecretKey clone() const { return SecretKey(bytes_.data()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return ByteView(bytes_.data(), kSize); }
  static constexpr size_t size() { return kSize; }

  // Overwrites the key with zeros in a way the optimizer must keep.
  void wipe() { secure_wipe(bytes_.data(), kSize); }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// A byte buffer that is wiped when destroyed: for plaintexts and passphrases
// whose length is not fixed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); b_ = std::move(o.b_); o.b_.clear(); }
    return *this;
  }
  Bytes& bytes() { return b_; }
  const Bytes& bytes() const { return b_; }
  void wipe() {
    if (!b_.empty()) secure_wipe(b_.data(), b_.size());
    b_.clear();
  }

 private:
  Bytes b_;
};

}  // namespace ml
