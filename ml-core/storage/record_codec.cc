// Plaintext encoding of a Record (layout in record.h). The decoder reads bytes
// that came off disk and out of decryption, so every length field is checked
// against what is actually left before it is used.
#include <string>

#include "base/utf8.h"
#include "storage/byte_cursor.h"
#include "storage/record.h"

namespace ml {

Bytes encode_record(const Record& record) {
  Bytes out;
  out.reserve(45 + record.collection.size() + record.payload.size());
  append_le64(out, record.id);
  append_le64(out, record.collection.size());
  append(out, as_bytes(record.collection));
  append_le32(out, record.version);
  append_le64(out, static_cast<uint64_t>(record.created_at));
  append_le64(out, static_cast<uint64_t>(record.updated_at));
  out.push_back(record.deleted ? 1 : 0);
  append_le64(out, record.payload.size());
  append(out, record.payload);
  return out;
}

EResult<Record> decode_record(ByteView bytes) {
  ByteCursor in(bytes, "record");
  Record r;
  ML_ASSIGN_OR_RETURN(r.id, in.u64("id"));
  ML_ASSIGN_OR_RETURN(uint64_t collection_len, in.u64("collection length"));
  ML_ASSIGN_OR_RETURN(ByteView collection, in.take(collection_len, "collection"));
  if (auto why = utf8_error_text(collection)) {
    return EngineError::serialization("collection is not valid UTF-8: " + *why);
  }
  r.collection.assign(as_chars(collection));
  ML_ASSIGN_OR_RETURN(r.version, in.u32("version"));
  ML_ASSIGN_OR_RETURN(uint64_t created, in.u64("created_at"));
  ML_ASSIGN_OR_RETURN(uint64_t updated, in.u64("updated_at"));
  r.created_at = static_cast<int64_t>(created);
  r.updated_at = static_cast<int64_t>(updated);
  ML_ASSIGN_OR_RETURN(ByteView deleted, in.take(1, "deleted"));
  if (deleted[0] > 1) {
    return EngineError::serialization("invalid deleted flag " + std::to_string(deleted[0]) + ", expected 0 or 1");
  }
  r.deleted = deleted[0] == 1;
  ML_ASSIGN_OR_RETURN(uint64_t payload_len, in.u64("payload length"));
  ML_ASSIGN_OR_RETURN(ByteView payload, in.take(payload_len, "payload"));
  r.payload.assign(payload.begin(), payload.end());
  return r;
}

}  // namespace ml
