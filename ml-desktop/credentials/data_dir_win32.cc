// The program's folders on Windows: the roaming application-data folder (it
// follows the user between computers of a domain) for the data, the local one
// for what is only a cache of this computer (the webview's storage).
//
// XDG_DATA_HOME, when it names an absolute folder, takes the roaming folder's
// place as it does on Linux: the known folders are the user's for the whole
// session, so tests and side-by-side installations need another way to keep
// their data apart.
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "ml-desktop/credentials/data_dir.h"

namespace ml::desktop {
namespace {

struct TaskMemFree {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

std::optional<std::string> to_utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(size_t(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out.data(), n, nullptr, nullptr) != n)
    return std::nullopt;
  out.pop_back();  // the terminating NUL
  return out;
}

// The known folder's path, as the shell gives it (no trailing separator).
std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* raw = nullptr;
  // The memory is the caller's even when the call fails.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, TaskMemFree> path(raw);
  if (FAILED(hr) || !path || *path == L'\0') return std::nullopt;
  return to_utf8(path.get());
}

// "C:\…", "C:/…", "\\server\…" or a path from the current drive's root.
bool is_absolute(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  const std::string& p = *path;
  if (p[0] == '/' || p[0] == '\\') return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string join(std::string dir, std::string_view name, char separator) {
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += separator;
  dir += name;
  return dir;
}

std::optional<std::string> app_folder(REFKNOWNFOLDERID id) {
  auto base = known_folder(id);
  if (!base) return std::nullopt;
  return join(*base, APP_IDENTIFIER, '\\');
}

}  // namespace

std::optional<std::string> resolve_data_dir(Env& env) {
  if (auto xdg = env.get_env("XDG_DATA_HOME"); is_absolute(xdg)) return join(*xdg, APP_IDENTIFIER, '/');
  return app_folder(FOLDERID_RoamingAppData);
}

std::optional<AppDirs> resolve_app_dirs(Env& env) {
  auto data = resolve_data_dir(env);
  auto local = app_folder(FOLDERID_LocalAppData);
  if (!data || !local) return std::nullopt;
  return AppDirs{*data, *data, *local, *local, join(*local, "webview", '\\')};
}

}  // namespace ml::desktop
