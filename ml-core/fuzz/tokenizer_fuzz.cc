// Fuzzes the tokenizer with valid UTF-8 text: every token must be 2 to 64
// bytes of valid UTF-8, and the list must be strictly ascending by bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "search/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ml::ByteView bytes(data, size);
  if (!ml::is_valid_utf8(bytes)) return -1;  // not worth keeping in the corpus
  const auto tokens = ml::tokenize(ml::as_chars(bytes));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t.size() < ml::MIN_TOKEN_BYTES || t.size() > ml::MAX_TOKEN_BYTES) std::abort();
    if (!ml::is_valid_utf8(ml::as_bytes(t))) std::abort();
    if (i > 0 && !(std::string_view(tokens[i - 1]) < t)) std::abort();
  }
  return 0;
}
