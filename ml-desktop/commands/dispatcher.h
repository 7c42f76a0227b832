// The command dispatcher: the single entry through which every front end (the
// window, the command-line program) runs the named commands on the
// application state.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/commands/answer.h"
#include "ml-desktop/commands/app_state.h"
#include "platform/env.h"

namespace ml::desktop {

// Runs `command` with the JSON object `args` (null counts as no arguments).
// Arguments are checked before anything runs; an unknown command runs nothing.
// Never throws: a fault inside a command becomes a message, and breaks the
// `db` lock if it was held, unless it was running out of memory outside every
// engine operation that changes the database (the database is then as it was).
Answer dispatch(AppState& state, Env& env, std::string_view command, const nlohmann::json& args);
// The same, for arguments the caller is done with: a command may take large
// strings out of them (what is left stays the caller's to wipe).
Answer dispatch(AppState& state, Env& env, std::string_view command, nlohmann::json&& args);

}  // namespace ml::desktop
