// PreparedHmacSha256: HMAC-SHA-256 (RFC 2104) under one key, with the keyed
// inner and outer hash states computed once. A full HMAC set-up per message
// costs several times the hashing itself; with the states prepared a short
// message costs two SHA-256 compressions. The states are as secret as the key
// and are wiped with the object. Implemented by the crypto backend.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"

namespace ml {

class PreparedHmacSha256 {
 public:
  static constexpr size_t kMacSize = 32;

  // Any key length; keys longer than the 64-byte block are hashed first.
  explicit PreparedHmacSha256(ByteView key);
  ~PreparedHmacSha256();
  PreparedHmacSha256(const PreparedHmacSha256&) = delete;
  PreparedHmacSha256& operator=(const PreparedHmacSha256&) = delete;

  // HMAC-SHA-256(key, message) into the 32 bytes at `out`. Safe to call from
  // several threads at once.
  void mac(ByteView message, uint8_t* out) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

}  // namespace ml
