// Base64 (RFC 4648 standard alphabet, "=" padding): the encoder and the readers
// marrowlark needs. Stored and interchanged texts depend on the exact rules and
// failure texts, so the readers are written here rather than borrowed.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace ml {

std::string base64_encode(ByteView data);

// Strict reader: standard alphabet, padding present and canonical, no white
// space, zero in the unused low bits of the last symbol. Failure texts:
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
Result<Bytes, std::string> base64_decode_canonical(std::string_view text);
// Whether base64_decode_canonical accepts `text`, without decoding it or
// composing a message: a check that runs over every history entry at each
// opening.
bool is_canonical_base64(std::string_view text);

// Lenient reader of the export document's binary payloads: trailing "=" of any
// number dropped, a final lone symbol ignored, unused low bits ignored.
// Failure text: "invalid base64 character: '{c}'".
Result<Bytes, std::string> base64_decode_lenient(std::string_view text);

}  // namespace ml
