// Assembling the shell context.
#include "ml-desktop/shell/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"

namespace ml::desktop::shell {
namespace {

// The data folder and the webview's folder below it exist, private to the
// user, before the webview stores anything there (its local storage holds the
// owner code). Folders an earlier version left open to others are closed:
// without search permission on them nothing below can be reached.
Result<void, std::string> make_private_folders(Env& env, const AppDirs& dirs) {
  for (const std::string& dir : {dirs.data, dirs.webview}) {
    if (auto created = env.create_dir_all(dir); !created)
      return "cannot create the folder " + dir + ": " + created.error().to_string();
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0 &&
        ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
      return "cannot make the folder " + dir + " private: " + IoError::from_os(errno).to_string();
  }
  return {};
}

}  // namespace

Result<ShellContext, std::string> assemble_context(Env& env) {
  ShellContext ctx;
  ctx.assets = page_assets();
  const EmbeddedAsset* entry = find_asset(ctx.assets, ctx.config.entry);
  if (!entry || !decompress(*entry)) return std::string("the embedded page has no usable ") + ctx.config.entry;
  auto dirs = resolve_app_dirs(env);
  if (!dirs) return std::string("cannot locate the user's folders: HOME is not set to an absolute path");
  ctx.dirs = *dirs;
  ML_TRY(make_private_folders(env, *dirs));
  ctx.file_scope = std::make_unique<FileScope>(
      env, std::vector<std::string>{dirs->config, dirs->data, dirs->cache, dirs->state},
      std::vector<std::string>{dirs->webview});
  return ctx;
}

}  // namespace ml::desktop::shell
