// Fuzzes the strict export document reader: every input gives records or an
// ImportFormat error, and records it accepts are written and read back equal.
#include <cstdlib>
#include <string_view>

#include "interchange/export_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = ml::read_export_document(text);
  if (!records.ok()) {
    if (!records.error().is(ml::ErrorKind::ImportFormat)) std::abort();
    return 0;
  }
  auto written = ml::write_export_document(*records, 0);
  if (!written.ok()) std::abort();
  auto again = ml::read_export_document(*written);
  if (!again.ok() || *again != *records) std::abort();
  return 0;
}
