/*
 * Forks a child that enters a private mount namespace, binds the folder read-only onto itself and
 * runs the body there. The parent waits and passes on the child's exit status.
 */
#include "testing/read_only_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ml::testing {

std::optional<int> run_in_read_only_mount(const std::string& dir, const std::function<int()>& body) {
  // A body that itself exits with 255 is read as no mount.
  constexpr int kNoMount = 255;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const char* d = dir.c_str();
    // Making "/" private first keeps the bind mount from propagating back to other namespaces.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(d, d, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(kNoMount);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == kNoMount)
    return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace ml::testing
