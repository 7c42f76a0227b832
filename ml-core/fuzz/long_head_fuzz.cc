// Fuzzes the reading of a long record's head plaintext, which comes out of a
// page only after its seal opened but is still not trusted: it must never
// crash, and a head it accepts must be written back to exactly the bytes read
// (one head, one encoding), so that nothing a reader skips could hide there.
#include <algorithm>
#include <cstdlib>

#include "storage/long_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ml::ByteView plain(data, size);
  auto head = ml::decode_head(plain);
  if (!head.ok()) return 0;
  const ml::Bytes again = ml::encode_head(*head);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
