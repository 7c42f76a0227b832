// Fuzzes the UTF-8 helpers: lossy output is always valid and is the input
// itself when that was valid, and the three views of validity agree.
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ml::ByteView in(data, size);
  const bool valid = ml::is_valid_utf8(in);
  if (valid == ml::utf8_error_text(in).has_value()) std::abort();
  std::string lossy = ml::utf8_lossy(in);
  if (!ml::is_valid_utf8(ml::as_bytes(lossy))) std::abort();
  if (valid && lossy != ml::as_chars(in)) std::abort();
  if (!valid && lossy == ml::as_chars(in)) std::abort();

  std::string_view text = ml::as_chars(in);
  std::string_view trimmed = ml::trim_unicode_whitespace(text);
  if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
  if (ml::trim_unicode_whitespace(trimmed) != trimmed) std::abort();
  if (valid && !ml::is_valid_utf8(ml::as_bytes(trimmed))) std::abort();
  return 0;
}
