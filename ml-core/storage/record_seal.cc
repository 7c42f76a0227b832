#include "storage/record_seal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "search/term_hasher.h"
#include "storage/page.h"

namespace ml {

namespace {

constexpr std::string_view kRecordInfoPrefix = "ml-core:record:";

// Most zero bytes an opening restores at the end of a sealed record.
constexpr size_t kMaxRestoredZeros = 64;

}  // namespace

RecordKeys::RecordKeys(const SecretKey& master) : hmac_(std::make_unique<TermHasher>(master)) {}

RecordKeys::~RecordKeys() = default;

// HKDF-Expand to one block: HMAC(master, "ml-core:record:" || id (LE) || 0x01).
SecretKey RecordKeys::key(uint64_t id) const {
  char info[kRecordInfoPrefix.size() + 8 + 1];
  std::memcpy(info, kRecordInfoPrefix.data(), kRecordInfoPrefix.size());
  store_le64(reinterpret_cast<uint8_t*>(info) + kRecordInfoPrefix.size(), id);
  info[sizeof info - 1] = 0x01;
  SecretKey key;
  hmac_->mac(std::string_view(info, sizeof info), key.data());
  return key;
}

EResult<Bytes> seal_record(const RecordKeys& keys, const Record& record, Env& env) {
  SecretKey key = keys.key(record.id);
  const auto aad = record_aad(record.id);
  SecretBytes plain(encode_record(record));
  return seal(key, plain.bytes(), aad, env);
}

EResult<Bytes> seal_record(const SecretKey& master, const Record& record, Env& env) {
  return seal_record(RecordKeys(master), record, env);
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

}  // namespace

EResult<Record> open_record(const RecordKeys& keys, uint64_t id, ByteView sealed) {
  SecretKey key = keys.key(id);
  return open_with_key(key, id, sealed);
}

EResult<Record> open_record(const SecretKey& master, uint64_t id, ByteView sealed) {
  return open_record(RecordKeys(master), id, sealed);
}

EResult<Record> open_record_body(const SecretKey& master, uint64_t id, ByteView body) {
  return open_record_body(RecordKeys(master), id, body);
}

EResult<Record> open_record_body(const RecordKeys& keys, uint64_t id, ByteView body) {
  const size_t end = nonzero_end(body);
  if (end == 0) return EngineError::record_not_found(id);

  SecretKey key = keys.key(id);
  EResult<Record> first = open_with_key(key, id, body.first(end));
  const bool may_be_cut = !first.ok() && (first.error().is(ErrorKind::DecryptionFailed) ||
                                          first.error().is(ErrorKind::CiphertextTooShort));
  if (!may_be_cut) return first;
  // The zero bytes cut off as fill are restored one at a time until the tag
  // verifies. A genuine record ends in k zero bytes with odds 256^-k, so a
  // bounded number of tries finds every record ever written, while a damaged
  // body no longer costs a decryption of every length up to the whole page
  // (thousands of them: a page file of damaged pages would take minutes).
  // Short sealed forms (under the seal's overhead) may need more restored
  // bytes to reach a length that can hold a tag at all.
  const size_t last = std::min(body.size(), std::max(end, SEAL_OVERHEAD) + kMaxRestoredZeros);
  for (size_t len = std::max(end + 1, SEAL_OVERHEAD); len <= last; ++len) {
    EResult<Record> attempt = open_with_key(key, id, body.first(len));
    if (attempt.ok() || !attempt.error().is(ErrorKind::DecryptionFailed)) return attempt;
  }
  return first;
}

}  // namespace ml
