// POSIX implementation of Env: pread/pwrite, fstat, ftruncate, posix_fallocate,
// fdatasync, flock and an open-file-description record lock for lock files,
// getrandom and clock_gettime, readdir, openat relative to an open folder, and
// utimensat.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/env.h"

namespace ml {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

IoError last_os_error() { return IoError::from_os(errno); }

// fsync of a folder flushes its entries (creations, renames, removals).
IoStatus fsync_dir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  int rc = ::fsync(fd);
  IoStatus status = rc == 0 ? IoStatus{} : IoStatus(last_os_error());
  ::close(fd);
  return status;
}

int open_rw_create(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd_, buf, n, off_t(offset));
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return last_os_error();
    }
  }
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::pwrite(fd_, buf, n, off_t(offset));
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return last_os_error();
    }
  }
  IoResult<uint64_t> length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_os_error();
    return uint64_t(st.st_size);
  }
  IoStatus set_length(uint64_t length) override {
    if (length > uint64_t(INT64_MAX)) return IoError::from_os(EFBIG);
    for (;;) {
      if (::ftruncate(fd_, off_t(length)) == 0) return {};
      if (errno != EINTR) return last_os_error();
    }
  }
  // posix_fallocate takes the blocks (glibc writes a zero into each block
  // itself where the file system has no fallocate). A failure part-way may
  // have taken some of them and, in that emulation, moved the length: cutting
  // back to the old length gives back what lies past it.
  //
  // A few pages past the end (a save's growth) are taken by writing their
  // zeros instead: a write takes its blocks, or fails for want of them, as it
  // is made, on every local file system, whereas blocks fallocate takes are
  // marked unwritten and the flush after the pages are written pays for
  // converting them (on ext4, a tenth of a save's own time).
  static constexpr uint64_t kZeroWriteUpTo = 64 * 1024;
  IoStatus reserve(uint64_t offset, uint64_t n) override {
    if (n == 0) return {};
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return IoError::from_os(EFBIG);
    ML_ASSIGN_OR_RETURN(uint64_t old_length, length());
    if (offset >= old_length && n <= kZeroWriteUpTo) {
      static constexpr uint8_t kZeros[kZeroWriteUpTo] = {};
      for (uint64_t done = 0; done < n;) {
        IoResult<size_t> wrote = write_at(offset + done, kZeros, size_t(n - done));
        if (wrote.ok() && *wrote == 0) wrote = IoError::from_os(ENOSPC);  // no progress: no room
        if (!wrote.ok()) {
          (void)set_length(old_length);
          return std::move(wrote).error();
        }
        done += *wrote;
      }
      return {};
    }
    int rc;
    do {
      rc = ::posix_fallocate(fd_, off_t(offset), off_t(n));
    } while (rc == EINTR);
    if (rc == 0) return {};
    if (rc == EOPNOTSUPP || rc == EINVAL) return File::reserve(offset, n);  // no way to take space ahead here
    if (offset + n > old_length) (void)set_length(old_length);
    return IoError::from_os(rc);
  }
  IoResult<FileInfo> info() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_os_error();
    return FileInfo{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  IoStatus sync() override {
    if (::fdatasync(fd_) == 0) return {};
    return last_os_error();
  }
  // lseek moves the descriptor's position, which no other method uses.
  IoResult<std::optional<ByteRange>> next_data(uint64_t offset) override {
    if (offset > uint64_t(INT64_MAX)) return std::optional<ByteRange>();
    const off_t begin = ::lseek(fd_, off_t(offset), SEEK_DATA);
    if (begin < 0) {
      if (errno == ENXIO) return std::optional<ByteRange>();  // only a hole, or the end, from here on
      if (errno == EINVAL || errno == EOPNOTSUPP) return File::next_data(offset);  // holes cannot be told
      return last_os_error();
    }
    // Every file ends in a hole (an implicit one at its length), so this succeeds
    // unless the file shrank between the two calls.
    const off_t end = ::lseek(fd_, begin, SEEK_HOLE);
    if (end < 0) {
      if (errno == ENXIO) return std::optional<ByteRange>();
      return last_os_error();
    }
    return std::optional<ByteRange>(ByteRange{uint64_t(begin), uint64_t(end)});
  }

 private:
  int fd_;
};

// The entries of an open directory stream, which this closes.
IoResult<std::vector<DirEntry>> read_entries(DIR* dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return last_os_error();
      return entries;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // file systems that do not say: ask the entry itself
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since readdir saw it
        return last_os_error();
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    const EntryKind kind = type == DT_REG   ? EntryKind::File
                           : type == DT_DIR ? EntryKind::Folder
                           : type == DT_LNK ? EntryKind::Link
                                            : EntryKind::Other;
    entries.push_back(DirEntry{std::string(name), kind});
  }
}

// A folder's descriptor; entries are opened with openat relative to it.
class PosixFolder final : public OpenFolder {
 public:
  explicit PosixFolder(int fd) : fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }
  PosixFolder(const PosixFolder&) = delete;
  PosixFolder& operator=(const PosixFolder&) = delete;

  // A stream of its own on a copy of the descriptor, which shares the
  // reading position: rewound, so that each listing is whole.
  IoResult<std::vector<DirEntry>> list() override {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_os_error();
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      IoError err = last_os_error();
      ::close(copy);
      return err;
    }
    ::rewinddir(dir);
    return read_entries(dir);
  }

  // O_NOFOLLOW makes a link fail with ELOOP instead of being followed, and
  // O_NONBLOCK makes a pipe's open return at once instead of waiting for a
  // writer; what the handle is comes from fstat on it, never from the name.
  IoResult<OpenedEntry> open_entry(const std::string& name) override {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return IoError::from_os(EINVAL);
    int fd;
    do {
      fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    OpenedEntry entry;
    if (fd < 0) {
      if (errno != ELOOP) return last_os_error();
      entry.kind = EntryKind::Link;
      return entry;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      IoError err = last_os_error();
      ::close(fd);
      return err;
    }
    if (S_ISREG(st.st_mode)) {
      entry.kind = EntryKind::File;
      entry.file.reset(new PosixFile(fd));
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = EntryKind::Folder;
      entry.folder.reset(new PosixFolder(fd));
    } else {
      ::close(fd);
    }
    return entry;
  }

 private:
  int fd_;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  // Closing the descriptor drops both the flock and the record lock.
  ~PosixFileLock() override { ::close(fd_); }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  int fd_;
};

// The record lock every system's lock file carries (see kLockedRange in
// env.h). It belongs to the open file description, like the flock: a
// process-owned fcntl lock would be dropped when any descriptor of the file
// in this process is closed, and would not keep out a second opening in this
// very process. Where the file system keeps no record locks, the flock alone
// stands.
IoStatus lock_range(int fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t(kLockedRange.begin);
  range.l_len = off_t(kLockedRange.end - kLockedRange.begin);
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  switch (errno) {
    case EAGAIN:
    case EACCES: return lock_held_elsewhere();
    case ENOLCK:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return {};
    default: return last_os_error();
  }
}

class PosixEnv final : public Env {
 public:
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    int fd = open_rw_create(path);
    if (fd < 0) return last_os_error();
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  IoResult<std::unique_ptr<File>> open_file_for_reading(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) override {
    int fd = open_rw_create(path);
    if (fd < 0) return last_os_error();
    // flock locks belong to the open file description, so a second open in this
    // very process conflicts too, as a share-mode-zero open does.
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      IoError err = last_os_error();
      ::close(fd);
      return err;
    }
    // A holder of another system (a Windows program under Wine, a machine on a
    // file share) takes only the record lock.
    if (IoStatus ranged = lock_range(fd); !ranged.ok()) {
      ::close(fd);
      return std::move(ranged).error();
    }
    return std::unique_ptr<FileLock>(new PosixFileLock(fd));
  }

  void random_bytes(uint8_t* out, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::getrandom(out + done, n - done, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "fatal: system random generator failed: %s\n", std::strerror(errno));
        std::abort();
      }
      done += size_t(r);
    }
  }

  int64_t now_unix_nanos() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  void stderr_line(std::string_view line) override {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  }

  IoStatus create_dir_all(const std::string& path) override {
    if (path.empty()) return IoError::from_os(ENOENT);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      partial = path.substr(0, pos);
      if (partial.empty()) continue;
      if (::mkdir(partial.c_str(), kPrivateDirMode) == 0) {
        // A new folder is an entry of its parent like any file.
        ML_TRY(fsync_dir(parent_dir(partial)));
      } else if (errno != EEXIST) {
        return last_os_error();
      }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_os_error();
    if (!S_ISDIR(st.st_mode)) return IoError::from_os(ENOTDIR);
    return {};
  }

  IoResult<Bytes> read_file(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        IoError err = last_os_error();
        ::close(fd);
        return err;
      }
      if (r == 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    ::close(fd);
    return out;
  }

  IoStatus write_file(const std::string& path, ByteView data) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::write(fd, data.data() + done, data.size() - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        IoError err = last_os_error();
        ::close(fd);
        return err;
      }
      if (r == 0) {
        ::close(fd);
        return IoError::with_message(IoCategory::WriteZero, "failed to write whole buffer");
      }
      done += size_t(r);
    }
    if (::close(fd) != 0) return last_os_error();
    return {};
  }

  IoStatus remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  IoStatus rename_file(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
  }

  IoStatus sync_dir(const std::string& path) override { return fsync_dir(path); }

  bool file_exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  IoResult<std::vector<DirEntry>> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return last_os_error();
    return read_entries(dir);
  }

  IoResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    return std::unique_ptr<OpenFolder>(new PosixFolder(fd));
  }

  IoStatus set_modified_time(const std::string& path, int64_t unix_nanos) override {
    // Floor division, so times before 1970 keep a nanosecond part in [0, 1e9).
    int64_t sec = unix_nanos / 1'000'000'000, nsec = unix_nanos % 1'000'000'000;
    if (nsec < 0) {
      sec -= 1;
      nsec += 1'000'000'000;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), long(nsec)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return last_os_error();
    return {};
  }

  std::optional<std::string> get_env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  std::optional<std::string> take_env(const std::string& name) override {
    char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    ::explicit_bzero(v, std::strlen(v));
    ::unsetenv(name.c_str());
    return value;
  }

  IoStatus set_env(const std::string& name, const std::string& value) override {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return last_os_error();
    return {};
  }

  unsigned cpu_count() override {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
};

}  // namespace

Env& default_env() {
  static PosixEnv env;
  return env;
}

void lower_this_thread_priority(Background how) {
  // On Linux a nice value and a scheduling policy are a thread's own (the
  // kernel schedules threads), so this changes only the caller. Nice 10 leaves
  // the thread about a tenth of a core that a thread at 0 wants, and it still
  // delays that thread's wake-ups; SCHED_IDLE runs it only where nothing else
  // runs. Where SCHED_IDLE is refused, nice 19 comes closest.
  if (how == Background::Idle) {
    const sched_param param{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return;
  }
  (void)::setpriority(PRIO_PROCESS, ::gettid(), how == Background::Idle ? 19 : 10);
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = ::strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error ") + std::to_string(code);
}

IoCategory io_category_of_os_code(int code) {
  switch (code) {
    case ENOENT: return IoCategory::NotFound;
    case EACCES:
    case EPERM: return IoCategory::PermissionDenied;
    case EROFS: return IoCategory::ReadOnlyFilesystem;
    case EEXIST: return IoCategory::AlreadyExists;
    case EWOULDBLOCK: return IoCategory::WouldBlock;
    case EINVAL: return IoCategory::InvalidInput;
    case EINTR: return IoCategory::Interrupted;
    case ENOMEM: return IoCategory::OutOfMemory;
    case ENOSPC: return IoCategory::StorageFull;
    case EFBIG: return IoCategory::FileTooLarge;
    case ENOSYS:
    case EOPNOTSUPP: return IoCategory::Unsupported;
    default: return IoCategory::Other;
  }
}

}  // namespace ml
