// One request path for every front end: a request text {"cmd": …, "args": …}
// becomes a dispatcher call and one answer, and the copies of the request that
// carried passphrases and passwords are wiped on the way. The command-line
// program's --stdio lines and the window's bridge calls both come through here.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/commands/answer.h"
#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/dispatcher.h"
#include "platform/env.h"

namespace ml::desktop {

// The deepest nesting of arrays and objects a request may have (the request
// object itself is level 1). Every command's arguments are a few levels deep;
// the bound keeps each walk over a parsed request (copy, wipe, dump) shallow,
// however the text was made.
inline constexpr size_t MAX_REQUEST_DEPTH = 256;

// The longest request text, in bytes. The largest useful request is an
// import_json call, whose export document travels as one escaped JSON string;
// 256 MiB carries tens of thousands of notes of the largest size.
inline constexpr size_t MAX_REQUEST_BYTES = size_t(256) << 20;

// The answers when memory runs out on the request path outside a command: the
// text cannot be read or parsed, or the answer cannot be built. A command that
// runs out of memory itself answers as the dispatcher says.
inline constexpr std::string_view OUT_OF_MEMORY_NOT_RUN = "out of memory: the request was not run";
inline constexpr std::string_view OUT_OF_MEMORY_NO_ANSWER =
    "out of memory: the command ran, but its answer could not be written";

// Overwrites the string's bytes with zeros and empties it.
void wipe_string(std::string& s);
// Wipes every string inside `j`, object keys aside (requests may carry
// passphrases and passwords). Walks the value without recursion; when memory
// for the walk runs out, the rest is left unwiped.
void wipe_strings(nlohmann::json& j) noexcept;

// Reads a request text (or a command's argument text) strictly. A refusal
// quotes nothing of the text, as it may hold secrets; it is one of
//   "longer than 268435456 bytes"
//   "nesting too deep"
//   "syntax error at byte N: <what is wrong>"   (N counts from 0)
// and the callers put "invalid request: " before it. Nothing is built from a
// text that is too long, and no level deeper than MAX_REQUEST_DEPTH is built.
// Throws std::bad_alloc when memory runs out, what was built wiped first.
CmdResult<nlohmann::json> parse_request_text(std::string_view text);
// "longer than {max_bytes} bytes", the refusal of a text that is too long.
std::string too_long_refusal(size_t max_bytes);

// Parses one request and runs it. A request that is not a JSON object with a
// string member "cmd" runs nothing and answers an "invalid request: …" message;
// a missing or null "args" counts as no arguments. The parsed copy is wiped
// before returning; the caller wipes `text`. Running out of memory before the
// command runs answers OUT_OF_MEMORY_NOT_RUN (only when not even that answer
// can be made does std::bad_alloc leave, and then nothing has run).
Answer answer_request(AppState& state, Env& env, std::string_view text);
// The same for a text the caller gives up: it is wiped and its memory freed as
// soon as it is parsed, before the command runs (a request may be a whole
// export document).
Answer answer_owned_request(AppState& state, Env& env, std::string&& text);

// The wire form of an answer: {"ok": <answer>} or {"error": "<message>"}, one
// line of compact JSON (ill-formed UTF-8 replaced). When the line cannot be
// built for want of memory, the error line of OUT_OF_MEMORY_NO_ANSWER.
std::string reply_line(const Answer& answer);
// The same line for an answer that is no longer needed: a value that came as
// text becomes the line in its own buffer (the writers leave room for the
// reply's few bytes) instead of being copied into a new one.
std::string reply_line(Answer&& answer);
// The same line and its line feed written to `out`, then flushed; never throws
// std::bad_alloc. False when `out` failed (a failed or short write).
[[nodiscard]] bool write_reply_line(std::ostream& out, const Answer& answer);
// OUT_OF_MEMORY_NOT_RUN's reply line written to `out` without allocating, then
// flushed. False when `out` failed.
[[nodiscard]] bool write_not_run_reply_line(std::ostream& out);

// Compact JSON text of a value, ill-formed UTF-8 replaced.
std::string dump_compact(const Json& j);

}  // namespace ml::desktop
