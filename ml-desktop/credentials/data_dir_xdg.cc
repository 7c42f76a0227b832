// The program's folders on Linux and other XDG systems, following the XDG base
// directory rules (relative or empty values are ignored). The Windows build's
// data_dir_win32.cc sits beside this file.
#include "ml-desktop/credentials/data_dir.h"

namespace ml::desktop {
namespace {

bool is_absolute(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

std::string join(std::string dir, std::string_view name) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

// "$VARIABLE/local.marrowlark", or "$HOME/{fallback}/local.marrowlark".
std::optional<std::string> app_folder(Env& env, const char* variable, std::string_view fallback) {
  auto xdg = env.get_env(variable);
  if (is_absolute(xdg)) return join(*xdg, APP_IDENTIFIER);
  auto home = env.get_env("HOME");
  if (is_absolute(home)) return join(join(*home, fallback), APP_IDENTIFIER);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_data_dir(Env& env) { return app_folder(env, "XDG_DATA_HOME", ".local/share"); }

std::optional<AppDirs> resolve_app_dirs(Env& env) {
  auto config = app_folder(env, "XDG_CONFIG_HOME", ".config");
  auto data = resolve_data_dir(env);
  auto cache = app_folder(env, "XDG_CACHE_HOME", ".cache");
  auto state = app_folder(env, "XDG_STATE_HOME", ".local/state");
  if (!config || !data || !cache || !state) return std::nullopt;
  return AppDirs{*config, *data, *cache, *state, join(*data, "webview")};
}

}  // namespace ml::desktop
