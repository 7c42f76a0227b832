// What a command gives back: one JSON value, object keys in the order they were
// added, or one message.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace ml::desktop {

using Json = nlohmann::ordered_json;
template <typename T>
using CmdResult = Result<T, std::string>;
using Answer = CmdResult<Json>;

// A text value of a CmdResult (whose message is a string too, so a bare string
// could not say which of the two it is).
struct Text {
  std::string str;
};

}  // namespace ml::desktop
