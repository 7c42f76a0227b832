// marrowlark-cli: the commands of the dispatcher for scripts and headless use,
// either one per run or as a line protocol on standard input and output.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ml-desktop/commands/app_state.h"
#include "ml-desktop/commands/request.h"
#include "platform/env.h"

namespace ml::desktop {

// Runs the program with `args` (without the program name) and returns its exit
// status: 0 done, 1 the command failed, 2 the program was called wrongly.
// MARROWLARK_PASSPHRASE is taken out of the process environment first, in
// every form, so that nothing started later inherits it.
int run_cli(const std::vector<std::string>& args, AppState& state, Env& env, std::istream& in, std::ostream& out,
            std::ostream& err);

// Serves requests, one JSON object per line of `in`, one answer line each on
// `out`, until the end of `in`. A line longer than `max_line_bytes` is answered
// with a refusal without being held whole.
void serve_stdio(AppState& state, Env& env, std::istream& in, std::ostream& out,
                 size_t max_line_bytes = MAX_REQUEST_BYTES);

}  // namespace ml::desktop
