// Whole small files that survive a crash: written beside the target, flushed,
// renamed over it, and the folder flushed, so that the name always points to a
// complete file.
#include <memory>
#include <string>

#include "platform/env.h"

namespace ml {
namespace {

// A temporary name beside `path` that no other writer of the same file uses,
// so two saves running at once never write into one temporary file.
std::string temporary_name(Env& env, const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t noise[8];
  env.random_bytes(noise, sizeof noise);
  std::string name = path + ".tmp-";
  for (uint8_t b : noise) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

IoStatus write_whole(File& file, ByteView data) {
  ML_TRY(file.set_length(0));
  size_t done = 0;
  while (done < data.size()) {
    ML_ASSIGN_OR_RETURN(size_t n, file.write_at(done, data.data() + done, data.size() - done));
    if (n == 0) return IoError::with_message(IoCategory::WriteZero, "failed to write whole buffer");
    done += n;
  }
  return file.sync();
}

}  // namespace

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

IoStatus replace_file_durably(Env& env, const std::string& path, ByteView data) {
  const std::string temp = temporary_name(env, path);
  IoStatus written = [&]() -> IoStatus {
    ML_ASSIGN_OR_RETURN(std::unique_ptr<File> file, env.open_file(temp));
    ML_TRY(write_whole(*file, data));
    file.reset();  // closed before the rename, as some systems require
    return env.rename_file(temp, path);
  }();
  if (!written.ok()) {
    (void)env.remove_file(temp);
    return written;
  }
  // The new content is in place; the rename is durable once the folder is.
  return env.sync_dir(parent_dir(path));
}

IoStatus remove_file_durably(Env& env, const std::string& path) {
  ML_TRY(env.remove_file(path));
  return env.sync_dir(parent_dir(path));
}

}  // namespace ml
