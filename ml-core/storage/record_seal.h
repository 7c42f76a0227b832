// Sealing records under their own keys, and opening them from a record page.
//
// A record is sealed with record_key(master, id) and record_aad(id), so a
// sealed record only opens under the id it was written for. A record page body
// holds the sealed record from byte 0, then zero bytes up to BODY_SIZE; no
// length is stored.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "platform/env.h"
#include "storage/record.h"

namespace ml {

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
