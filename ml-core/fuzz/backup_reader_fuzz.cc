// Fuzzes the backup text reader up to the point where it would derive a key.
// A derivation costs 64 MiB and about a third of a second, so inputs whose
// blob parses are not opened; inputs that fail to parse go through the full
// reader too, which must fail the same way without deriving anything.
#include <cstdlib>
#include <string_view>

#include "interchange/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blob = ml::parse_backup_blob(text);
  if (blob.ok()) {
    if (blob->size() < 60) std::abort();
    return 0;
  }
  if (!blob.error().is(ml::ErrorKind::ImportFormat)) std::abort();
  auto opened = ml::open_backup_text(text, ml::as_bytes("fuzz passphrase"));
  if (opened.ok() || opened.error().to_string() != blob.error().to_string()) std::abort();
  return 0;
}
