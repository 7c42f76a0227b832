// TermHasher: HMAC-SHA-256 under the index key with the keyed inner and outer
// states computed once. A full HMAC set-up per token costs several times the
// hashing itself; with the states prepared a short token costs two SHA-256
// compressions. The states are as secret as the key and are wiped with it.
#pragma once

#include <memory>
#include <string_view>

#include "crypto/hmac.h"
#include "crypto/secret_key.h"
#include "search/search_index.h"

namespace ml {

class TermHasher {
 public:
  explicit TermHasher(const SecretKey& index_key);
  ~TermHasher();
  TermHasher(const TermHasher&) = delete;
  TermHasher& operator=(const TermHasher&) = delete;

  // First 16 bytes of HMAC-SHA-256(index_key, token).
  TermDigest digest(std::string_view token) const;
  // The whole 32-byte HMAC-SHA-256(key, message) into `out`. The record store
  // uses it with the master key, for the per-record subkeys.
  void mac(std::string_view message, uint8_t* out) const;

 private:
  PreparedHmacSha256 hmac_;
};

}  // namespace ml
