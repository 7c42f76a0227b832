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
// The longest payload a record may have (a record longer than a page is kept
// in parts: long_record.h).
inline constexpr size_t MAX_PAYLOAD_LEN = 64 * 1024 * 1024;

// The largest record id, for every way an id is taken: put, the history record
// of an update, an import's own ids and the ids an import gives the records it
// moves or keeps. Record r lives in page r + 1, so the page file never grows
// past 2^24 pages (128 GiB), even when an import names this id in an otherwise
// empty database (the file is then a sparse one of that size). Everything this
// program writes stays within the limit, so each of its exports imports again.
// 16777214 ids is some 46 years of a thousand saves a day.
inline constexpr uint64_t MAX_RECORD_ID = (uint64_t(1) << 24) - 2;

inline constexpr const char* VERSIONS_COLLECTION = "_versions";

Bytes encode_record(const Record& record);
// Serialization error when a field is cut short, `deleted` is not 0/1, or the collection is not UTF-8.
EResult<Record> decode_record(ByteView bytes);

}  // namespace ml
