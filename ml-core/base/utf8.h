// UTF-8 checks and conversions shared by the engine and the desktop layer.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"

namespace ml {

bool is_valid_utf8(ByteView bytes);

// Decodes lossily: each maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(ByteView bytes);

// Why `bytes` is not UTF-8, or nothing when it is:
//   "invalid utf-8 sequence of {n} bytes from index {i}"
//   "incomplete utf-8 byte sequence from index {i}"
std::optional<std::string> utf8_error_text(ByteView bytes);

// Removes leading and trailing Unicode White_Space characters (text must be UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace ml
