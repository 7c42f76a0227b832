// Keyed term digests from prepared HMAC states (RFC 2104 with SHA-256).
#include "search/term_hasher.h"

#include <cstring>

#include "crypto/wipe.h"

namespace ml {

TermHasher::TermHasher(const SecretKey& index_key)
    : hmac_(index_key.view()) {}

TermHasher::~TermHasher() = default;

void TermHasher::mac(std::string_view message, uint8_t* out) const { hmac_.mac(as_bytes(message), out); }

TermDigest TermHasher::digest(std::string_view token) const {
  uint8_t mac_bytes[PreparedHmacSha256::kMacSize];
  mac(token, mac_bytes);
  TermDigest d;
  std::memcpy(d.data(), mac_bytes, d.size());
  secure_wipe(mac_bytes, sizeof mac_bytes);
  return d;
}

}  // namespace ml
