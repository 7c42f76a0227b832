#include "storage/record_seal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/aead.h"
#include "crypto/kdf.h"

namespace ml {

EResult<Bytes> seal_record(const SecretKey& master, const Record& record, Env& env) {
  SecretKey key = record_key(master, record.id);
  const auto aad = record_aad(record.id);
  SecretBytes plain(encode_record(record));
  return seal(key, plain.bytes(), aad, env);
}

namespace {

EResult<Record> open_with_key(const SecretKey& key, uint64_t id, ByteView sealed) {
  const auto aad = record_aad(id);
  ML_ASSIGN_OR_RETURN(Bytes plain_bytes, open_sealed(key, sealed, aad));
  SecretBytes plain(std::move(plain_bytes));
  ML_ASSIGN_OR_RETURN(Record record, decode_record(plain.bytes()));
  if (record.id != id) {
    return EngineError::serialization("record id mismatch: expected " + std::to_string(id) + ", found " +
                                      std::to_string(record.id));
  }
  return record;
}

// One past the last non-zero byte of the body. A ~1 KiB record leaves some
// 7 KiB of fill, which a byte-at-a-time loop walks at about a byte per cycle
// (several microseconds per read); whole zero blocks are skipped 32 bytes at a
// time first, and the last block is finished byte by byte.
size_t sealed_end(ByteView body) {
  const uint8_t* p = body.data();
  size_t end = body.size();
  while (end >= 32) {
    uint64_t w[4];
    std::memcpy(w, p + end - 32, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) break;
    end -= 32;
  }
  while (end > 0 && p[end - 1] == 0) --end;
  return end;
}

}  // namespace

EResult<Record> open_record(const SecretKey& master, uint64_t id, ByteView sealed) {
  SecretKey key = record_key(master, id);
  return open_with_key(key, id, sealed);
}

EResult<Record> open_record_body(const SecretKey& master, uint64_t id, ByteView body) {
  const size_t end = sealed_end(body);
  if (end == 0) return EngineError::record_not_found(id);

  SecretKey key = record_key(master, id);
  EResult<Record> first = open_with_key(key, id, body.first(end));
  const bool may_be_cut = !first.ok() && (first.error().is(ErrorKind::DecryptionFailed) ||
                                          first.error().is(ErrorKind::CiphertextTooShort));
  if (!may_be_cut) return first;
  for (size_t len = std::max(end + 1, SEAL_OVERHEAD); len <= body.size(); ++len) {
    EResult<Record> attempt = open_with_key(key, id, body.first(len));
    if (attempt.ok() || !attempt.error().is(ErrorKind::DecryptionFailed)) return attempt;
  }
  return first;
}

}  // namespace ml
