// What the page may read and write through the file facility: the paths the
// user picked in a dialog during this run (a picked folder with everything
// below it) and everything below the program's own folders, but never anything
// below the webview's data folder. Decisions are made on the canonical path,
// so `..` and symbolic links cannot lead out of the scope. Safe to use from
// several threads: picks come in on the main thread, reads and writes run on
// the file thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace ml::desktop::shell {

// A refusal or an I/O failure; the message names the path as the page gave it.
struct FsError {
  std::string message;
};

// The largest file the page may read. Whatever the page reads is held several
// times over before it is stored: the text here, its JSON reply, the page's
// UTF-16 string (twice the bytes), the import request it sends back and the
// engine's parse of it. At 64 MiB all of that stays well under a gigabyte,
// while a backup of this size holds tens of thousands of ordinary notes, or a
// few long ones. Larger files, such as the backup of a note near the 64 MiB a
// note may hold, are imported with marrowlark-cli, which the refusal names.
inline constexpr size_t MAX_READ_FILE_BYTES = size_t(64) << 20;

class FileScope {
 public:
  FileScope(Env& env, std::vector<std::string> allowed_roots, std::vector<std::string> denied_roots)
      : env_(env), allowed_roots_(std::move(allowed_roots)), denied_roots_(std::move(denied_roots)) {}

  // Remembers a path the user picked in an open or save dialog.
  void allow_picked(const std::string& path);

  // The canonical path to use for `path` (which need not exist yet), or a
  // refusal that names `path` as given.
  Result<std::string, FsError> resolve(const std::string& path) const;

  // Whole-file text access inside the scope; failures name `path` as given.
  // Only regular files are read (a named pipe, device or folder is refused
  // without waiting for it), and none larger than MAX_READ_FILE_BYTES; a
  // write never replaces anything but a regular file.
  Result<std::string, FsError> read_text_file(const std::string& path) const;
  Result<void, FsError> write_text_file(const std::string& path, std::string_view text) const;

 private:
  struct Picked {
    std::string canonical;
    bool directory;
  };
  Env& env_;
  std::vector<std::string> allowed_roots_;
  std::vector<std::string> denied_roots_;
  mutable std::mutex mutex_;
  std::vector<Picked> picked_;  // guarded by mutex_
};

}  // namespace ml::desktop::shell
