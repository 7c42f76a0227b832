// Resolving the data directory on Linux, following the XDG base directory rules
// (relative or empty values are ignored), and sanitising database names.
#include "ml-desktop/data_dir.h"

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

}  // namespace

std::optional<std::string> resolve_data_dir(Env& env) {
  auto xdg = env.get_env("XDG_DATA_HOME");
  if (is_absolute(xdg)) return join(*xdg, APP_IDENTIFIER);
  auto home = env.get_env("HOME");
  if (is_absolute(home)) return join(join(*home, ".local/share"), APP_IDENTIFIER);
  return std::nullopt;
}

std::string sanitize_db_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_';
    if (keep) out += c;
  }
  return out.empty() ? "default" : out;
}

}  // namespace ml::desktop
