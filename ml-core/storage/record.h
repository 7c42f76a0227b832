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

// The longest payload that can always be kept as a history entry, so that a
// note up to this size can always be edited later (update keeps the old
// content as an entry first; see history_entry.h for the text):
//   {"created_at":T,"original_collection":"C","payload":"B","record_id":R,"version":V}
// is 77 fixed bytes plus the widths of T, C (escaped), B, R and V; at most
// MAX_PAYLOAD_LEN (7972) bytes in all. Worst widths:
//   T  now_ms, at most 9223372036000 (int64 nanoseconds in whole seconds): 13
//   C  a collection of up to MAX_COLLECTION_LEN (64) bytes without control
//      characters; escaping at most doubles it ('"' and '\'):             128
//   R  at most MAX_RECORD_ID, 16777214:                                      8
//   V  a 32-bit version:                                                    10
//   B  Base64 of 5800 bytes, 4 * ceil(5800 / 3):                          7736
// 77 + 13 + 128 + 8 + 10 + 7736 = 7972: every payload up to 5800 bytes fits
// for every such collection name (control characters escape to six bytes: a
// name with them is covered up to 21 bytes). A few more bytes fit in practice
// ("notes": up to 5892); this figure is the one that holds for all of them.
inline constexpr size_t MAX_EDITABLE_PAYLOAD_LEN = 5800;

inline constexpr const char* VERSIONS_COLLECTION = "_versions";

Bytes encode_record(const Record& record);
// Serialization error when a field is cut short, `deleted` is not 0/1, or the collection is not UTF-8.
EResult<Record> decode_record(ByteView bytes);

}  // namespace ml
