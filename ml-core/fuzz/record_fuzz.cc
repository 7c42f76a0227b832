// Fuzzes the record plaintext decoder: it reads decrypted page contents, so any
// byte string must give a record or a Serialization error, and a record that
// decodes must encode back to the bytes it came from (trailing bytes aside).
#include <algorithm>
#include <cstdlib>

#include "storage/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ml::ByteView input(data, size);
  auto record = ml::decode_record(input);
  if (!record.ok()) {
    if (!record.error().is(ml::ErrorKind::Serialization)) std::abort();
    return 0;
  }
  const ml::Bytes encoded = ml::encode_record(*record);
  if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  auto again = ml::decode_record(encoded);
  if (!again.ok() || !(*again == *record)) std::abort();
  return 0;
}
