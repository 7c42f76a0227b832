// Sealing records under their own keys, and opening them from a record page.
//
// A record is sealed with record_key(master, id) and record_aad(id), so a
// sealed record only opens under the id it was written for. A record page body
// holds the sealed record from byte 0, then zero bytes up to BODY_SIZE; no
// length is stored.
#pragma once

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "platform/env.h"
#include "storage/record.h"

namespace ml {

class TermHasher;

// The record keys of one master key: record_key(master, id) for any id, from
// HMAC states prepared once (a subkey then costs two SHA-256 compressions
// instead of a full HMAC set-up). Each key is still derived per operation and
// wiped after it; the prepared states are as secret as the master key and are
// wiped with this object.
class RecordKeys {
 public:
  explicit RecordKeys(const SecretKey& master);
  ~RecordKeys();
  RecordKeys(const RecordKeys&) = delete;
  RecordKeys& operator=(const RecordKeys&) = delete;

  SecretKey key(uint64_t id) const;

 private:
  std::unique_ptr<TermHasher> hmac_;
};

EResult<Bytes> seal_record(const RecordKeys& keys, const Record& record, Env& env);
EResult<Record> open_record(const RecordKeys& keys, uint64_t id, ByteView sealed);
EResult<Record> open_record_body(const RecordKeys& keys, uint64_t id, ByteView body);

EResult<Bytes> seal_record(const SecretKey& master, const Record& record, Env& env);

// CiphertextTooShort / DecryptionFailed from the cipher, Serialization when the
// plaintext does not decode or names another id.
EResult<Record> open_record(const SecretKey& master, uint64_t id, ByteView sealed);

// Opens the sealed record at the front of a page body. A body with no non-zero
// byte holds no record (RecordNotFound). About one tag in 256 ends in a zero
// byte, which looks like fill: such bytes are restored one at a time until the
// tag verifies, so exactly the sealed bytes are opened.
EResult<Record> open_record_body(const SecretKey& master, uint64_t id, ByteView body);

}  // namespace ml
