// Tokenizer shared by indexing and queries: words of Unicode letters and
// numbers, lower-cased one code point at a time (full mapping, no context),
// 2 to 64 UTF-8 bytes, English and Italian stop words removed, sorted by bytes
// and deduplicated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ml {

inline constexpr size_t MIN_TOKEN_BYTES = 2;
inline constexpr size_t MAX_TOKEN_BYTES = 64;

// `text` must be valid UTF-8.
std::vector<std::string> tokenize(std::string_view text);

bool is_stop_word(std::string_view token);

}  // namespace ml
