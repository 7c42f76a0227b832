// SHA-256 of a byte string, for the notes folder's manifest (which note text a
// file holds). Not a secret's hash: it only tells contents apart. The system's
// own implementation serves (sha256_openssl.cc on Linux, sha256_win32.cc on
// Windows), so both give the same digests for the same manifest.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace ml::desktop {

std::array<uint8_t, 32> sha256(ByteView data);

}  // namespace ml::desktop
