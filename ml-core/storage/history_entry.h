// HistoryEntry: one earlier content of a record, and the compact JSON text that
// a "_versions" record carries as its payload:
//   {"created_at":…,"original_collection":"…","payload":"<base64>","record_id":…,"version":…}
// Members in that order, no white space, JSON escaping of '"', '\' and control
// characters only; everything else is written as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ml {

struct HistoryEntry {
  uint64_t record_id = 0;
  uint32_t version = 0;
  int64_t created_at = 0;
  std::string original_collection;
  Bytes payload;

  bool operator==(const HistoryEntry&) const = default;
};

std::string encode_history_entry(const HistoryEntry& entry);

// Lenient reading of an entry text (any JSON, white space allowed):
// record_id required (u64, else Serialization "missing record_id"), version required
// (cut to 32 bits, else "missing version"), created_at an i64 or 0,
// original_collection a string or "", payload a canonical Base64 string
// (else "missing payload"). Parse and Base64 failures are errors too.
EResult<HistoryEntry> decode_history_entry(ByteView payload);

// What the history map needs of an entry text: the record it belongs to and its
// version, when (and only when) decode_history_entry accepts the text. Texts in
// exactly the form encode_history_entry writes are checked by a single scan
// without building anything; every other text goes through the full decoder.
struct HistoryKey {
  uint64_t record_id = 0;
  uint32_t version = 0;
  bool operator==(const HistoryKey&) const = default;
};
std::optional<HistoryKey> history_entry_key(ByteView payload);

}  // namespace ml
