// Bytes from a hex text, for the known-answer vectors of the tests; spaces
// between pairs of digits are skipped. Test support only: the text is trusted.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ml::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace ml::testing
