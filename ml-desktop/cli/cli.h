// marrowlark-cli: the commands of the dispatcher for scripts and headless use,
// either one per run or as a line protocol on standard input and output.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_key.h"

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/request.h"
#include "ml-desktop/cli/terminal.h"
#include "platform/env.h"

namespace ml::desktop {

// Runs the program with `args` (without the program name) and returns its exit
// status: 0 done, 1 the command failed (or its output could not be written
// whole: see finish_output), 2 the program was called wrongly.
// MARROWLARK_PASSPHRASE is taken out of the process environment first, in
// every form, so that nothing started later inherits it. Running out of memory
// is a message and status 1, never an abort.
// `ask` asks for a secret on the terminal, or answers nothing when there is none
// (read_secret_from_terminal; tests answer for it).
using AskSecret = std::function<std::optional<SecretBytes>(std::string_view prompt)>;
int run_cli(const std::vector<std::string>& args, AppState& state, Env& env, std::istream& in, std::ostream& out,
            std::ostream& err, const AskSecret& ask = read_secret_from_terminal);

// Serves requests, one JSON object per line of `in`, one answer line each on
// `out`, until the end of `in` (true). A line longer than `max_line_bytes` is
// answered with a refusal without being held whole; one that memory runs out
// for, while it is read, parsed or answered, with OUT_OF_MEMORY_NOT_RUN or
// OUT_OF_MEMORY_NO_ANSWER. Stops at the first answer that cannot be written
// (false).
[[nodiscard]] bool serve_stdio(AppState& state, Env& env, std::istream& in, std::ostream& out,
                               size_t max_line_bytes = MAX_REQUEST_BYTES);

}  // namespace ml::desktop
