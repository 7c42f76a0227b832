// The shell's fixed configuration and the context it is started with: the
// program's identity, its one window, the embedded page, and what the page may
// do with the file facility. Nothing of it is read from a file at run time.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "ml-desktop/credentials/data_dir.h"
#include "ml-desktop/shell/assets.h"
#include "ml-desktop/shell/file_scope.h"
#include "platform/env.h"

namespace ml::desktop::shell {

struct ShellConfig {
  const char* product_name = "marrowlark";
  const char* version = "0.1.0";
  const char* identifier = APP_IDENTIFIER;
  const char* window_label = "main";
  const char* window_title = "marrowlark";
  int window_width = 1000;  // inner size, logical pixels
  int window_height = 700;
  const char* scheme = "marrowlark";
  const char* origin = "marrowlark://app";
  const char* entry = "/index.html";
};

struct ShellContext {
  ShellConfig config;
  std::span<const EmbeddedAsset> assets;
  AppDirs dirs;
  std::unique_ptr<FileScope> file_scope;  // the page's file-access permissions
};

// Builds the context: checks the embedded page is complete and resolves the
// program's folders. A message on failure.
Result<ShellContext, std::string> assemble_context(Env& env);

}  // namespace ml::desktop::shell
