// Record: one stored record, a note or a history entry, and its plaintext
// encoding before sealing.
//
// Plaintext layout (little-endian, no padding; n = collection bytes, m = payload bytes):
//   0       8  id
//   8       8  n
//   16      n  collection (UTF-8)
//   16+n    4  version
//   20+n    8  created_at (signed)
//   28+n    8  updated_at (signed)
//   36+n    1  deleted (0 or 1)
//   37+n    8  m
//   45+n    m  payload
// Bytes after the payload are ignored when decoding.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ml {

struct Record {
  uint64_t id = 0;
  std::string collection;
  uint32_t version = 1;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool deleted = false;
  Bytes payload;

  bool operator==(const Record&) const = default;
};

inline constexpr size_t MAX_COLLECTION_LEN = 64;
inline constexpr size_t MAX_PAYLOAD_LEN = 7972;
// The longest note that can still be edited: an update keeps the old text as a
// history entry (Base64 inside JSON, a third larger), which must fit too.
inline constexpr size_t MAX_EDITABLE_PAYLOAD_LEN = 5800;
inline constexpr const char* VERSIONS_COLLECTION = "_versions";

Bytes encode_record(const Record& record);
// Serialization error when a field is cut short, `deleted` is not 0/1, or the collection is not UTF-8.
EResult<Record> decode_record(ByteView bytes);

}  // namespace ml
