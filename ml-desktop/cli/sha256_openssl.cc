// SHA-256 through OpenSSL, the Linux build's crypto library.
#include "ml-desktop/cli/sha256.h"

#include <openssl/sha.h>

namespace ml::desktop {

static_assert(SHA256_DIGEST_LENGTH == 32);

std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

}  // namespace ml::desktop
