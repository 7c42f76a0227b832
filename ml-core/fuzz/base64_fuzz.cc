// Fuzzes both Base64 readers: the strict one accepts only texts the encoder
// writes, and whatever it accepts the lenient one reads the same way.
#include <cstdint>
#include <cstdlib>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = ml::base64_decode_canonical(text);
  auto lenient = ml::base64_decode_lenient(text);
  if (strict.ok()) {
    if (ml::base64_encode(*strict) != text) std::abort();
    if (!lenient.ok() || *lenient != *strict) std::abort();
  } else if (strict.error().empty()) {
    std::abort();
  }
  if (lenient.ok()) {
    // Three bytes per four symbols, trailing "=" and a lone last symbol dropped.
    size_t symbols = text.find_last_not_of('=') + 1;
    if (lenient->size() != symbols / 4 * 3 + (symbols % 4 > 1 ? symbols % 4 - 1 : 0)) std::abort();
  }
  return 0;
}
