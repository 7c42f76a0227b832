// Env: everything marrowlark asks of the operating system, behind one interface.
// The engine and the desktop layer never call the OS directly; a POSIX
// implementation exists now (env_posix.cc) and a Windows one can sit beside it
// (share-mode-zero opens, FlushFileBuffers, FileAllocationInfo, BCryptGenRandom,
// GetSystemTimePreciseAsFileTime) without touching the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ml {

// A stretch of a file's bytes, [begin, end).
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;

  bool operator==(const ByteRange&) const = default;
};

// What an open file's handle says of it.
struct FileInfo {
  uint64_t size = 0;
  int64_t modified_unix_nanos = 0;  // 0 where the file cannot tell

  bool operator==(const FileInfo&) const = default;
};

// An open file used with positioned I/O only; nothing relies on a file position.
// Closing happens in the destructor. One File is used by one thread at a time;
// distinct Files may be used from distinct threads.
class File {
 public:
  virtual ~File() = default;
  // One positioned read of at most n bytes; 0 means end of file.
  virtual IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) = 0;
  // One positioned write; may accept fewer than n bytes. Written bytes are
  // visible to every reader at once but durable only after sync().
  virtual IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) = 0;
  virtual IoResult<uint64_t> length() = 0;
  // Cuts or extends (with zeros) the file; durable only after sync(). An
  // extension may leave a hole that takes disk space only when written, so a
  // later write into it can still fail for want of space.
  virtual IoStatus set_length(uint64_t length) = 0;
  // Takes the disk space for bytes [offset, offset + n) now, so that writes
  // into them cannot fail for want of space later: a full disk fails this call
  // instead of a write halfway through. Grows the file to offset + n when it is
  // shorter (new bytes read as zeros); never shortens it or changes a byte it
  // holds. On failure the file keeps its length (space taken past its end
  // part-way is given back). Durable only after sync(). Where the file system
  // cannot take space ahead (this default), the file is only grown, as
  // set_length does.
  virtual IoStatus reserve(uint64_t offset, uint64_t n) {
    if (n > UINT64_MAX - offset) return IoError::with_message(IoCategory::FileTooLarge, "reserved range overflow");
    ML_ASSIGN_OR_RETURN(uint64_t len, length());
    if (offset + n <= len) return {};
    return set_length(offset + n);
  }
  // Size and modification time, asked of the open handle (not of a path that
  // may by now name another file). Where the time cannot be read (this
  // default), it is 0.
  virtual IoResult<FileInfo> info() {
    ML_ASSIGN_OR_RETURN(uint64_t len, length());
    return FileInfo{len, 0};
  }
  // Flushes the file's content and length to stable storage. The file's entry
  // in its folder is not covered: a new file needs Env::sync_dir as well.
  virtual IoStatus sync() = 0;
  // The first stretch of data that ends past `offset`, starting no earlier than
  // `offset`: a scan can jump over the holes of a sparse file (ranges never
  // written, which read as zeros) instead of reading them. Nothing when no data
  // lies at or past `offset` (in particular at or past the end of the file).
  // Every byte outside the reported stretches reads as zero; a stretch may
  // still hold zeros, so a caller must not take it for written. Where holes
  // cannot be told (this default, file systems without support), the whole rest
  // of the file up to its length is one stretch.
  virtual IoResult<std::optional<ByteRange>> next_data(uint64_t offset) {
    ML_ASSIGN_OR_RETURN(uint64_t len, length());
    if (offset >= len) return std::optional<ByteRange>();
    return std::optional<ByteRange>(ByteRange{offset, len});
  }
};

// What a folder entry is, as the entry itself says: a symbolic link is reported
// as a link, never as what it points to.
enum class EntryKind { File, Folder, Link, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  bool hidden = false;  // Windows' hidden attribute (a leading dot is left to the caller)

  bool operator==(const DirEntry&) const = default;
};

class OpenFolder;

// An entry opened through the folder that holds it (OpenFolder::open_entry).
struct OpenedEntry {
  // What the entry was found to be, on its own handle: File (then `file` is
  // open for reading), Folder (then `folder` is open), Link (a symbolic link
  // or, on Windows, any reparse point: never followed, nothing open) or Other
  // (a pipe, a device, a socket: nothing open, and nothing waited for).
  EntryKind kind = EntryKind::Other;
  std::unique_ptr<File> file;
  std::unique_ptr<OpenFolder> folder;
};

// A folder held open. Its entries are opened through it rather than through
// a path, so that swapping the folder, or a folder above it, for a link to
// somewhere else after it was opened changes nothing that is read through it.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;
  // The entries, as Env::list_dir gives them.
  virtual IoResult<std::vector<DirEntry>> list() = 0;
  // Opens the entry `name` (one name, no separator) without following a link
  // and without blocking on a pipe. A file is opened for reading only.
  virtual IoResult<OpenedEntry> open_entry(const std::string& name) = 0;
};

// An exclusively held lock file. The exclusion lasts as long as the object and
// ends when it is destroyed (or when the process ends). The file stays on disk.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Beside its own exclusion (flock on Linux, a share mode of zero on Windows),
// which the other system does not see, a lock file is held with a byte-range
// lock on this stretch: Linux's record locks and Windows' LockFileEx meet in
// a folder both systems reach (Wine, a file share), so each keeps the other out.
inline constexpr ByteRange kLockedRange{0, 1};

// The refusal of a lock file whose byte-range lock another holder keeps while
// the system's own exclusion let this process in: the database is open in a
// process that takes only the byte-range lock, usually one of another system.
inline IoError lock_held_elsewhere() {
  return IoError::with_message(IoCategory::WouldBlock,
                               "the database is open elsewhere (a process, perhaps on another system, holds its "
                               "lock)");
}

// Every method may be called from any thread; the system's Env keeps no state
// of its own. Failures carry the system's error (IoError::from_os) unless a
// method says otherwise. Paths are used as given: nothing is normalised.
class Env {
 public:
  virtual ~Env() = default;

  // Opens `path` for reading and writing, creating it (private to the user) when
  // missing. A file it creates is durable in its folder only after sync_dir.
  virtual IoResult<std::unique_ptr<File>> open_file(const std::string& path) = 0;
  // Opens the existing file `path` for reading only; it is never created, and
  // every write or length change through the File fails.
  virtual IoResult<std::unique_ptr<File>> open_file_for_reading(const std::string& path) = 0;
  // Opens `path` (creating it when missing) and takes it exclusively without
  // waiting; fails with the system's error when another holder has it, in this
  // process or another, and with lock_held_elsewhere() when only the
  // byte-range lock (kLockedRange) is held.
  virtual IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) = 0;

  // Fills `out` from the system's cryptographic random source. A failure of that
  // source is an unrecoverable fault: the process stops.
  virtual void random_bytes(uint8_t* out, size_t n) = 0;
  // Wall-clock time in nanoseconds since 1970-01-01T00:00:00Z (negative before it).
  virtual int64_t now_unix_nanos() = 0;
  // Writes one line (a line feed is added) to standard error in one piece, so
  // lines of different threads do not interleave.
  virtual void stderr_line(std::string_view line) = 0;

  // Whole files and folders.
  // Creates `path` and every missing parent, private to the user; each folder
  // it creates is made durable in its parent. An existing folder is success.
  virtual IoStatus create_dir_all(const std::string& path) = 0;
  // The whole content of `path`; the file is opened for reading only.
  virtual IoResult<Bytes> read_file(const std::string& path) = 0;
  // Truncates `path` (creating it when missing) and writes `data` in place, with
  // no flush: a crash or a full disk can leave it empty or cut short. Saved
  // state goes through replace_file_durably instead.
  virtual IoStatus write_file(const std::string& path, ByteView data) = 0;
  // Removes the folder entry `path`; durable only after sync_dir of its folder.
  virtual IoStatus remove_file(const std::string& path) = 0;
  // Moves `from` to `to` in one step, replacing `to` if it exists: a reader sees
  // the old `to` or the new one, never neither. Both must be in one file system
  // (in marrowlark, always one folder). The move is durable only after sync_dir
  // of the folder(s) involved.
  virtual IoStatus rename_file(const std::string& from, const std::string& to) = 0;
  // Flushes the entries of folder `path` (files created, renamed or removed in
  // it) to stable storage. Where the system makes such changes durable by
  // themselves (a write-through rename on Windows), it may do nothing.
  virtual IoStatus sync_dir(const std::string& path) = 0;
  // True when the file's metadata can be read.
  virtual bool file_exists(const std::string& path) = 0;
  // The entries of folder `path`, without "." and "..", in no particular order.
  // The folder itself may be reached through a symbolic link; its entries are
  // not followed.
  virtual IoResult<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  // Opens the folder `path` (which may be reached through a link) for reading
  // its entries through the handle.
  virtual IoResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) = 0;
  // Sets the modification time of the file `path` (nanoseconds since the epoch).
  // It reaches stable storage with the file's next sync at the earliest, and
  // may not survive a crash even then: nothing may depend on it.
  virtual IoStatus set_modified_time(const std::string& path, int64_t unix_nanos) = 0;
  // The process environment; set_env changes it for the whole process, so it is
  // called only while no other thread reads variables (at start-up).
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual IoStatus set_env(const std::string& name, const std::string& value) = 0;
  // Reads a variable and removes it from the process environment, its bytes
  // there overwritten first, so that nothing started later inherits it (a
  // secret handed over at start). Start-up only, like set_env.
  virtual std::optional<std::string> take_env(const std::string& name) = 0;
  // Number of processor cores available to this process (at least 1).
  virtual unsigned cpu_count() = 0;
};

// An Env that forwards every call to another one: derive from it to change a
// few calls (tests counting flushes, injecting faults, moving the data folder).
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override { return target_.open_file(path); }
  IoResult<std::unique_ptr<File>> open_file_for_reading(const std::string& path) override {
    return target_.open_file_for_reading(path);
  }
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) override { return target_.lock_file(path); }
  void random_bytes(uint8_t* out, size_t n) override { target_.random_bytes(out, n); }
  int64_t now_unix_nanos() override { return target_.now_unix_nanos(); }
  void stderr_line(std::string_view line) override { target_.stderr_line(line); }
  IoStatus create_dir_all(const std::string& path) override { return target_.create_dir_all(path); }
  IoResult<Bytes> read_file(const std::string& path) override { return target_.read_file(path); }
  IoStatus write_file(const std::string& path, ByteView data) override { return target_.write_file(path, data); }
  IoStatus remove_file(const std::string& path) override { return target_.remove_file(path); }
  IoStatus rename_file(const std::string& from, const std::string& to) override {
    return target_.rename_file(from, to);
  }
  IoStatus sync_dir(const std::string& path) override { return target_.sync_dir(path); }
  bool file_exists(const std::string& path) override { return target_.file_exists(path); }
  IoResult<std::vector<DirEntry>> list_dir(const std::string& path) override { return target_.list_dir(path); }
  IoResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    return target_.open_folder(path);
  }
  IoStatus set_modified_time(const std::string& path, int64_t unix_nanos) override {
    return target_.set_modified_time(path, unix_nanos);
  }
  std::optional<std::string> get_env(const std::string& name) override { return target_.get_env(name); }
  std::optional<std::string> take_env(const std::string& name) override { return target_.take_env(name); }
  IoStatus set_env(const std::string& name, const std::string& value) override {
    return target_.set_env(name, value);
  }
  unsigned cpu_count() override { return target_.cpu_count(); }

 private:
  Env& target_;
};

// A File that forwards every call to a File it owns.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  File& target() const { return *target_; }

  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    return target_->read_at(offset, buf, n);
  }
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    return target_->write_at(offset, buf, n);
  }
  IoResult<uint64_t> length() override { return target_->length(); }
  IoStatus set_length(uint64_t length) override { return target_->set_length(length); }
  IoStatus reserve(uint64_t offset, uint64_t n) override { return target_->reserve(offset, n); }
  IoResult<FileInfo> info() override { return target_->info(); }
  IoStatus sync() override { return target_->sync(); }
  IoResult<std::optional<ByteRange>> next_data(uint64_t offset) override { return target_->next_data(offset); }

 private:
  std::unique_ptr<File> target_;
};

// The operating system's Env for this build; stateless, lives for the whole process.
Env& default_env();

// The system's message for an error code, without the "(os error N)" suffix.
std::string os_error_text(int code);
// The I/O category of a system error code.
IoCategory io_category_of_os_code(int code);

// The folder part of `path` ("." when it has none, "/" for a file in the root).
std::string parent_dir(const std::string& path);

// Replaces the whole content of `path` atomically and durably: writes `data` to
// a new file beside it, flushes that, renames it over `path` and flushes the
// folder. After a crash at any point `path` holds either its old content or
// `data`, never a mixture and never nothing. On failure the temporary file is
// removed (best effort) and `path` is untouched. Meant for small files.
IoStatus replace_file_durably(Env& env, const std::string& path, ByteView data);

// Removes `path` and flushes its folder, so the removal survives a power loss.
IoStatus remove_file_durably(Env& env, const std::string& path);

// How far a thread steps back for work nobody waits for yet (the search index
// built after an opening):
//   Lower  below the process's other threads, which it still shares the CPU
//          with;
//   Idle   only on a core that nothing else wants: the commands that follow
//          an opening lose neither a share of a core nor a wake-up to it. A
//          thread that may come to be waited for should not be Idle for long:
//          on a machine kept busy by other programs it makes almost no way.
// Best effort: where the system refuses, the thread runs as before.
enum class Background { Lower, Idle };
void lower_this_thread_priority(Background how);

// Milliseconds since the epoch in whole seconds (a multiple of 1000); 0 before 1970.
inline int64_t now_ms(Env& env) {
  int64_t ns = env.now_unix_nanos();
  return ns < 0 ? 0 : (ns / 1'000'000'000) * 1000;
}

}  // namespace ml
