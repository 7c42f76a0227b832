// Scripted answers for the open and save dialogs, used in automation mode only
// (native dialogs cannot be driven by the automation protocol). The file named
// by MARROWLARK_DIALOG_ANSWERS holds a JSON array; each dialog takes its first
// element and rewrites the file without it.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace ml::desktop::shell {

inline constexpr const char* DIALOG_ANSWERS_VARIABLE = "MARROWLARK_DIALOG_ANSWERS";

// The next answer from `file`: a path string is the user's pick; null, any
// other value, a missing or unreadable file, an empty or malformed array, or a
// file that cannot be rewritten is a cancel (nothing).
std::optional<std::string> take_dialog_answer(Env& env, const std::string& file);

}  // namespace ml::desktop::shell
