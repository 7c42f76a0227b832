// Fuzzes opening a record from a page body under a fixed key: any body must
// give a record, "not found" (no record), or a cipher/decoding error, never a
// crash. Seeds are genuine sealed bodies, so mutations reach the decryption,
// the restoring of trailing zero bytes and the plaintext decoder.
#include <cstdlib>

#include "storage/page.h"
#include "storage/record_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ml::BODY_SIZE) return 0;
  static const ml::SecretKey master = [] {
    uint8_t bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i * 7 + 1);
    return ml::SecretKey(bytes);
  }();
  ml::Bytes body(data, data + size);
  body.resize(ml::BODY_SIZE, 0);
  auto record = ml::open_record_body(master, 1, body);
  if (record.ok()) {
    if (record->id != 1) std::abort();
    return 0;
  }
  switch (record.error().kind()) {
    case ml::ErrorKind::RecordNotFound:
    case ml::ErrorKind::CiphertextTooShort:
    case ml::ErrorKind::DecryptionFailed:
    case ml::ErrorKind::Serialization:
      return 0;
    default:
      std::abort();
  }
}
