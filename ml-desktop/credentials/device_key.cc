// Loading and creating the device key: where its file is and when it may be
// created. How the key is protected in the file is the system's
// (device_key_secret_service.cc on Linux, device_key_win32.cc on Windows).
#include "ml-desktop/credentials/device_key.h"

#include "ml-desktop/commands/answer.h"
#include "ml-desktop/credentials/data_dir.h"

namespace ml::desktop {
namespace {

Result<Text, std::string> device_key_path(Env& env) {
  auto dir = resolve_data_dir(env);
  if (!dir) return std::string("unknown path");
  return Text{*dir + "/" + DEVICE_KEY_FILE};
}

}  // namespace

Result<SecretKey, std::string> load_device_key(Env& env) {
  ML_ASSIGN_OR_RETURN(Text path, device_key_path(env));
  if (!env.file_exists(path.str)) return std::string(DEVICE_KEY_MISSING);
  return open_device_key_file(env, path.str, /*may_create_protection=*/false);
}

Result<SecretKey, std::string> load_or_create_device_key(Env& env) {
  ML_ASSIGN_OR_RETURN(Text path, device_key_path(env));
  if (env.file_exists(path.str)) return open_device_key_file(env, path.str, /*may_create_protection=*/true);
  // No device key yet: this installation gets its first one.
  return create_device_key_file(env, path.str);
}

}  // namespace ml::desktop
