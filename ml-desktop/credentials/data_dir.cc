// Database names as file names; the same on every system. Where the folders
// are is the system's business (data_dir_xdg.cc on Linux).
#include "ml-desktop/credentials/data_dir.h"

#include <cctype>

namespace ml::desktop {
namespace {

// Windows opens a device, not a file, for these names with any extension
// ("aux.ml"). Names made of the kept characters only are compared.
bool is_device_name(std::string_view name) {
  std::string upper;
  for (char c : name) upper += char(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

}  // namespace

std::string sanitize_db_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_';
    if (keep) out += c;
  }
  if (out.empty()) return "default";
  // '~' is never kept from a name, so the device's file is no other name's.
  if (is_device_name(out)) out += '~';
  return out;
}

std::string database_file(Env& env, const std::string& dir, std::string_view name) {
  std::string safe = sanitize_db_name(name);
  std::string path = dir + "/" + safe + ".ml";
  if (safe.back() != '~' || env.file_exists(path)) return path;
  // Looked for in the listing, not by its path: on Windows a device name's
  // path names the device whatever the folder holds.
  std::string older = safe.substr(0, safe.size() - 1) + ".ml";
  auto entries = env.list_dir(dir);
  if (!entries) return path;
  for (const DirEntry& e : *entries)
    if (e.name == older && e.kind == EntryKind::File) return dir + "/" + older;
  return path;
}

}  // namespace ml::desktop
