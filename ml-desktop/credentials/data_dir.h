// Where the desktop layer keeps its files: the user's data folder joined with
// the application identifier, shared by the databases and saved credentials.
// The folder lookups are bound to the operating system: data_dir_xdg.cc
// implements them for Linux, data_dir_win32.cc for Windows; the name rules in
// data_dir.cc are portable.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* APP_IDENTIFIER = "local.marrowlark";

// On Linux: "$XDG_DATA_HOME/local.marrowlark" when XDG_DATA_HOME is an absolute path,
// else "$HOME/.local/share/local.marrowlark" when HOME is; nothing when
// neither is usable. On Windows: the roaming application-data known folder
// joined with "\local.marrowlark" (an absolute XDG_DATA_HOME takes its place
// as on Linux); nothing when the known folder cannot be read. Nothing is
// created.
std::optional<std::string> resolve_data_dir(Env& env);

// The program's own folders, each "…/local.marrowlark" below the user's base
// folder of its kind, and the webview's data folder below `data`.
struct AppDirs {
  std::string config, data, cache, state;
  std::string webview;  // data + "/webview": the webview's own storage, never the page's
};

// Config, data, cache and state folders by the XDG variables (absolute values
// only) with their $HOME fallbacks; nothing when HOME is needed but unusable.
// Nothing is created.
std::optional<AppDirs> resolve_app_dirs(Env& env);

// Keeps only ASCII letters, digits, '-' and '_' of a database name; "default"
// when nothing is left, and a '~' after what is left when that is a name
// Windows keeps for a device ("aux", "CON", "com1"…, whatever the case). The
// result is safe as a file name in the data dir, the same on every system.
std::string sanitize_db_name(std::string_view name);

// The page file that the database name `name` opens in `dir`:
// dir/<sanitize_db_name(name)>.ml. A device name's database made before the
// '~' was added ("aux.ml", which every system but Windows can hold) keeps
// opening under its name while no "aux~.ml" exists beside it.
std::string database_file(Env& env, const std::string& dir, std::string_view name);

}  // namespace ml::desktop
