// Database names as file names; the same on every system. Where the folders
// are is the system's business (data_dir_xdg.cc on Linux).
#include "ml-desktop/credentials/data_dir.h"

namespace ml::desktop {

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
