// Where the desktop layer keeps its files: the user's data folder joined with
// the application identifier, shared by the databases and saved credentials.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* APP_IDENTIFIER = "local.marrowlark";

// "$XDG_DATA_HOME/local.marrowlark" when XDG_DATA_HOME is an absolute path,
// else "$HOME/.local/share/local.marrowlark" when HOME is; nothing when
// neither is usable. Nothing is created.
std::optional<std::string> resolve_data_dir(Env& env);

// Keeps only ASCII letters, digits, '-' and '_' of a database name; "default"
// when nothing is left. The result is safe as a file name in the data dir.
std::string sanitize_db_name(std::string_view name);

}  // namespace ml::desktop
