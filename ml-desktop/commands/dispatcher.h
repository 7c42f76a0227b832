// The command dispatcher: the single entry through which every front end (the
// window, the command-line program) runs the named commands on the
// application state.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ml-desktop/commands/answer.h"
#include "ml-desktop/commands/app_state.h"
#include "platform/env.h"

namespace ml::desktop {

// Asked now and then by a command that only reads whether it should stop and
// give way to another (the window lets a user's command pass the status
// panel's); see Database::set_interrupt_check. Called on the command's thread.
using GiveWay = std::function<bool()>;

// Runs `command` with the JSON object `args` (null counts as no arguments).
// Arguments are checked before anything runs; an unknown command runs nothing.
// Never throws: a fault inside a command becomes a message, and breaks the
// `db` lock if it was held, unless it was running out of memory outside every
// engine operation that changes the database (the database is then as it was).
Answer dispatch(AppState& state, Env& env, std::string_view command, const nlohmann::json& args);
// The same, for arguments the caller is done with: a command may take large
// strings out of them (what is left stays the caller's to wipe).
// A command that changes nothing (a read of the database, a saved credential
// loaded) asks `give_way`, when given, and stops when it answers true: the
// answer is then one that gave_way recognises, and nothing was changed.
// Commands that change anything never ask it and run to their end.
Answer dispatch(AppState& state, Env& env, std::string_view command, nlohmann::json&& args,
                const GiveWay& give_way = {});

// True for the answer of a command that stopped because its GiveWay asked it
// to: it is no answer to show, the command is to be run again.
bool gave_way(const Answer& answer);

}  // namespace ml::desktop
