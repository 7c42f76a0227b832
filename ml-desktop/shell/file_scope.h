// What the page may read and write through the file facility: the paths the
// user picked in a dialog during this run (a picked folder with everything
// below it) and everything below the program's own folders, but never anything
// below the webview's data folder. Decisions are made on the canonical path,
// so `..` and symbolic links cannot lead out of the scope.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace ml::desktop::shell {

// A refusal or an I/O failure; the message names the path as the page gave it.
struct FsError {
  std::string message;
};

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
  std::vector<Picked> picked_;
};

}  // namespace ml::desktop::shell
