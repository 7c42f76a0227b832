// Assembling the shell context.
#include "ml-desktop/shell/context.h"

namespace ml::desktop::shell {

Result<ShellContext, std::string> assemble_context(Env& env) {
  ShellContext ctx;
  ctx.assets = page_assets();
  const EmbeddedAsset* entry = find_asset(ctx.assets, ctx.config.entry);
  if (!entry || !decompress(*entry)) return std::string("the embedded page has no usable ") + ctx.config.entry;
  auto dirs = resolve_app_dirs(env);
  if (!dirs) return std::string("cannot locate the user's folders: HOME is not set to an absolute path");
  ctx.dirs = *dirs;
  ctx.file_scope = std::make_unique<FileScope>(
      env, std::vector<std::string>{dirs->config, dirs->data, dirs->cache, dirs->state},
      std::vector<std::string>{dirs->webview});
  return ctx;
}

}  // namespace ml::desktop::shell
