// CRC-32 of zlib and IEEE 802.3, the checksum of pages and log records.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "base/bytes.h"

namespace ml {

inline uint32_t crc32_update(uint32_t crc, ByteView data) {
  // zlib takes a uInt length; every buffer the engine checksums is far smaller.
  return uint32_t(::crc32(crc, data.data(), uInt(data.size())));
}
inline uint32_t crc32_of(ByteView data) { return crc32_update(0, data); }

}  // namespace ml
