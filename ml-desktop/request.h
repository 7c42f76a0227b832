// One request path for every front end: a request text {"cmd": …, "args": …}
// becomes a dispatcher call and one answer, and the copies of the request that
// carried passphrases and passwords are wiped on the way. The command-line
// program's --stdio lines and the window's bridge calls both come through here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/answer.h"
#include "ml-desktop/app_state.h"
#include "platform/env.h"

namespace ml::desktop {

// Overwrites the string's bytes with zeros and empties it.
void wipe_string(std::string& s);
// Wipes every string inside `j` (requests may carry passphrases and passwords).
void wipe_strings(nlohmann::json& j);

// The JSON parser's text without its "[json.exception.parse_error.101] " prefix.
std::string parse_error_text(const nlohmann::json::exception& e);

// Parses one request and runs it. A request that is not a JSON object with a
// string member "cmd" runs nothing and answers an "invalid request: …" message;
// a missing or null "args" counts as no arguments. The parsed copy is wiped
// before returning; the caller wipes `text`.
Answer answer_request(AppState& state, Env& env, std::string_view text);

// The wire form of an answer: {"ok": <answer>} or {"error": "<message>"}, one
// line of compact JSON (ill-formed UTF-8 replaced).
std::string reply_line(const Answer& answer);

// Compact JSON text of a value, ill-formed UTF-8 replaced.
std::string dump_compact(const Json& j);

}  // namespace ml::desktop
