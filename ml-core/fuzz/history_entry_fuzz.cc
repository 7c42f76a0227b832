// Fuzzes the history entry reader, which sees whatever a "_versions" record
// holds: it must never crash, and an entry it accepts must survive a write and
// a second read unchanged.
#include <cstdlib>

#include "storage/history_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entry = ml::decode_history_entry(ml::ByteView(data, size));
  if (!entry.ok()) return 0;
  // A collection read from JSON is UTF-8, so the written text is JSON again.
  const std::string text = ml::encode_history_entry(*entry);
  auto again = ml::decode_history_entry(ml::as_bytes(text));
  if (!again.ok() || !(*again == *entry)) std::abort();
  return 0;
}
