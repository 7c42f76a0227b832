// File access scope: canonical paths by realpath(3) on the part that exists,
// and whole-file reads and writes that never follow a link in the last step.
#include "ml-desktop/shell/file_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/io_error.h"

namespace ml::desktop::shell {
namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string os_text(int code) { return IoError::from_os(code).to_string(); }

bool has_dot_dot(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The canonical form of an absolute path without `..` components: the longest
// existing prefix resolved by realpath, the missing rest appended as written.
// Fails with an errno when a prefix cannot be resolved for another reason than
// not existing, or when an existing entry cannot be resolved (a dangling link,
// which a write would follow).
Result<std::string, int> canonical(const std::string& path) {
  std::string prefix = path;
  std::string rest;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(prefix.c_str(), nullptr), &std::free);
    if (real) {
      std::string out = real.get();
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return out;
    }
    int error = errno;
    if (error != ENOENT) return error;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0) return ELOOP;  // exists, yet does not resolve: a dangling link
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return ENOENT;
    std::string name = prefix.substr(slash + 1);
    if (!name.empty() && name != ".") rest = rest.empty() ? name : name + "/" + rest;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

// What a file that is not a regular file is, for a refusal.
std::string non_regular_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something";
}

std::string not_regular(const char* verb, const std::string& path, mode_t mode) {
  return std::string("cannot ") + verb + " " + quoted(path) + ": it is " + non_regular_kind(mode) +
         ", not a regular file";
}

std::string too_large(const std::string& path) {
  return "cannot read " + quoted(path) + ": it is larger than " + std::to_string(MAX_READ_FILE_BYTES >> 20) + " MiB (" +
         std::to_string(MAX_READ_FILE_BYTES) + " bytes), the most the window reads; import larger files with marrowlark-cli";
}

bool is_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

bool within_any(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto c = canonical(root);
    if (c && is_within(path, c.value())) return true;
  }
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void FileScope::allow_picked(const std::string& path) {
  if (path.empty() || path.front() != '/' || has_dot_dot(path)) return;
  auto c = canonical(path);
  if (!c) return;
  struct stat st;
  bool directory = ::stat(c.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::lock_guard lock(mutex_);
  picked_.push_back({c.value(), directory});
}

Result<std::string, FsError> FileScope::resolve(const std::string& path) const {
  auto refused = [&](std::string_view why) { return FsError{"access to " + quoted(path) + " is not allowed: " + std::string(why)}; };
  if (path.empty() || path.front() != '/') return refused("the path is not absolute");
  if (has_dot_dot(path)) return refused("the path contains \"..\"");
  auto c = canonical(path);
  if (!c) return FsError{"cannot use " + quoted(path) + ": " + os_text(c.error())};
  const std::string& real = c.value();
  if (within_any(real, denied_roots_)) return refused("it lies in the webview's data folder");
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : picked_)
      if (p.directory ? is_within(real, p.canonical) : real == p.canonical) return real;
  }
  if (within_any(real, allowed_roots_)) return real;
  return refused("it was not picked in a dialog and lies outside the program's folders");
}

Result<std::string, FsError> FileScope::read_text_file(const std::string& path) const {
  ML_ASSIGN_OR_RETURN(std::string real, resolve(path));
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer. What
  // was opened is checked on the descriptor, so a swap after the check cannot
  // slip a pipe or a device in.
  Fd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return FsError{"failed to read " + quoted(path) + ": " + os_text(errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FsError{"failed to read " + quoted(path) + ": " + os_text(errno)};
  if (!S_ISREG(st.st_mode)) return FsError{not_regular("read", path, st.st_mode)};
  if (uint64_t(st.st_size) > MAX_READ_FILE_BYTES) return FsError{too_large(path)};
  std::string text;
  text.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FsError{"failed to read " + quoted(path) + ": " + os_text(errno)};
    if (n == 0) break;
    // A file that grows while it is read is bounded all the same.
    if (text.size() + size_t(n) > MAX_READ_FILE_BYTES) return FsError{too_large(path)};
    text.append(buf, size_t(n));
  }
  return text;
}

Result<void, FsError> FileScope::write_text_file(const std::string& path, std::string_view text) const {
  ML_ASSIGN_OR_RETURN(std::string real, resolve(path));
  // A pick that is a named pipe, a device or a folder is not replaced by a file.
  struct stat st;
  if (::stat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return FsError{not_regular("write", path, st.st_mode)};
  // Replaced whole through a flushed file beside it and a rename: a full disk
  // or a crash midway leaves the earlier backup or export at that path intact.
  // New files are the user's alone (0600): exports hold the notes in plain text.
  IoStatus written = replace_file_durably(
      env_, real, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!written.ok()) return FsError{"failed to write " + quoted(path) + ": " + written.error().to_string()};
  return {};
}

}  // namespace ml::desktop::shell
