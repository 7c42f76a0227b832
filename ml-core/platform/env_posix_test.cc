// The lock files as a process of another system sees them: such a process
// (a Windows program under Wine, a machine on a file share) takes no flock,
// only a record lock on kLockedRange, and must still keep this one out, and be
// kept out by it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace ml {
namespace {

using testing::TempDir;

// A write lock on the stretch every system's lock file carries.
struct flock locked_range() {
  return {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = off_t(kLockedRange.begin),
          .l_len = off_t(kLockedRange.end - kLockedRange.begin), .l_pid = 0};
}

// A child process that holds a record lock (`command`: a process lock, as
// Wine's server takes, or an open file description's) on `path` until
// release() or the end of the object.
class OtherHolder {
 public:
  OtherHolder(const std::string& path, int command) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock range = locked_range();
      const char held = fd >= 0 && ::fcntl(fd, command, &range) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char c;
      (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char held = 'n';
    held_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~OtherHolder() { release(); }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool held() const { return held_; }
  void release() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// What a process taking only the record lock finds for the range: 0 when it
// could take it, otherwise its errno.
int record_lock_from_another_process(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock range = locked_range();
    if (fd < 0) ::_exit(250);
    ::_exit(::fcntl(fd, F_SETLK, &range) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixLockTest, RecordLockOfAnotherProcessRefusesWithOpenElsewhere) {
  TempDir dir;
  const std::string path = dir.path() + "/db.ml.lock";
  const struct {
    const char* name;
    int command;
  } holders[] = {{"process lock", F_SETLK}, {"open file description lock", F_OFD_SETLK}};
  for (const auto& h : holders) {
    OtherHolder other(path, h.command);
    ASSERT_TRUE(other.held()) << h.name;
    auto refused = default_env().lock_file(path);
    ASSERT_FALSE(refused.ok()) << h.name;
    EXPECT_EQ(refused.error().to_string(), lock_held_elsewhere().to_string()) << h.name;
    EXPECT_EQ(refused.error().category(), IoCategory::WouldBlock) << h.name;
    other.release();
    EXPECT_TRUE(default_env().lock_file(path).ok()) << h.name << ": the refusal kept nothing";
  }
}

// A process-owned record lock would go with the close of any descriptor of
// the file in this process; the lock file's stays for as long as it is held,
// and goes with it.
TEST(PosixLockTest, RecordLockLastsAsLongAsTheLockFile) {
  TempDir dir;
  const std::string path = dir.path() + "/db.ml.lock";
  auto taken = default_env().lock_file(path);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  std::unique_ptr<FileLock> lock = std::move(taken).value();
  EXPECT_NE(record_lock_from_another_process(path), 0);
  {
    auto other_descriptor = default_env().open_file(path);
    ASSERT_TRUE(other_descriptor.ok());
  }
  EXPECT_NE(record_lock_from_another_process(path), 0) << "closing another descriptor dropped the lock";
  lock.reset();
  EXPECT_EQ(record_lock_from_another_process(path), 0);
}

}  // namespace
}  // namespace ml
