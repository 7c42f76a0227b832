// Windows implementation of Env: CreateFileW with share modes (none for lock
// files), reads and writes at OVERLAPPED offsets, GetFileSizeEx, end-of-file
// information, FlushFileBuffers, MoveFileExW with write-through, BCryptGenRandom
// and GetSystemTimePreciseAsFileTime. Paths are UTF-8 inside the program and
// UTF-16 at this seam; long ones go through the "\\?\" form.
//
// Where Windows differs from the contracts in env.h:
//  - Files and folders are created with the default security of their folder
//    (the user's profile folders are private to the user already); no mode bits.
//  - A folder cannot be flushed: sync_dir does nothing. Creations and renames
//    are made durable by the file system's own journal, and rename_file asks
//    for a write-through move (MOVEFILE_WRITE_THROUGH), so replace_file_durably
//    still leaves the old content or the new, never neither.
//  - A file that is open can be removed or renamed over only because the data
//    files are opened with FILE_SHARE_DELETE; lock files are opened with no
//    sharing at all, so a second opener, in this process or another, fails
//    with the sharing violation (os error 32). They also carry a byte-range
//    lock (LockFileEx), the one a Linux process sharing the folder sees.
#include <windows.h>
#include <bcrypt.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <thread>
#include <vector>

#include "platform/env.h"

namespace ml {
namespace {

IoError last_os_error() { return IoError::from_os(int(::GetLastError())); }

// The largest single ReadFile/WriteFile; larger requests are done in part,
// which the File contract allows.
constexpr size_t kMaxIo = size_t(1) << 30;
// Paths at least this long take the "\\?\" form (CreateDirectoryW's limit is
// MAX_PATH less room for an 8.3 file name).
constexpr size_t kLongPath = MAX_PATH - 12;

IoResult<std::wstring> widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return last_os_error();
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

constexpr std::wstring_view kVerbatim = L"\\\\?\\";

// The UTF-16 form of `path` for the file API. A long path is made absolute
// (which also resolves "." and "..", and turns '/' into '\') and given the
// "\\?\" prefix that lifts the MAX_PATH limit. A path given with that prefix
// is taken as it is, but for the '/' that joins a name to it (the data
// folder's "/local.marrowlark", a database's "/notes.ml"): the system takes
// such a path verbatim, and a '/' there would be part of a name.
IoResult<std::wstring> system_path(const std::string& path) {
  ML_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  if (wide.starts_with(kVerbatim)) {
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return wide;
  }
  if (wide.size() < kLongPath) return wide;
  const DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0) return last_os_error();
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return last_os_error();
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  return L"\\\\?\\" + full;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

IoResult<HANDLE> create_file(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  ML_ASSIGN_OR_RETURN(std::wstring wide, system_path(path));
  HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_os_error();
  return h;
}

// Closes the handle on every return path.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { ::CloseHandle(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A file time (100-nanosecond ticks from 1601-01-01, 11644473600 s before
// 1970) in nanoseconds since the epoch.
int64_t unix_nanos_of(FILETIME ft) {
  const int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = DWORD(offset >> 32);
  return ov;
}

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE h) : h_(h) {}
  ~Win32File() override { ::CloseHandle(h_); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  // The handle is synchronous: the OVERLAPPED only carries the offset, so no
  // shared file position is read or relied on.
  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    OVERLAPPED ov = at_offset(offset);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, DWORD(std::min(n, kMaxIo)), &got, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return size_t(0);
      return last_os_error();
    }
    return size_t(got);
  }
  IoResult<size_t> write_at(uint64_t offset, const uint8_t* buf, size_t n) override {
    OVERLAPPED ov = at_offset(offset);
    DWORD put = 0;
    if (!::WriteFile(h_, buf, DWORD(std::min(n, kMaxIo)), &put, &ov)) return last_os_error();
    return size_t(put);
  }
  IoResult<uint64_t> length() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h_, &size)) return last_os_error();
    return uint64_t(size.QuadPart);
  }
  // Sets the end of file by handle, without moving any file position; the
  // file system fills an extension with zeros.
  IoStatus set_length(uint64_t length) override {
    if (length > uint64_t(INT64_MAX)) return IoError::from_os(ERROR_FILE_TOO_LARGE);
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = LONGLONG(length);
    if (!::SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) return last_os_error();
    return {};
  }
  IoResult<FileInfo> info() override {
    BY_HANDLE_FILE_INFORMATION about;
    if (!::GetFileInformationByHandle(h_, &about)) return last_os_error();
    return FileInfo{uint64_t(about.nFileSizeHigh) << 32 | about.nFileSizeLow, unix_nanos_of(about.ftLastWriteTime)};
  }
  IoStatus sync() override {
    if (!::FlushFileBuffers(h_)) return last_os_error();
    return {};
  }
  // The allocated ranges of a sparse file; a volume that cannot report them
  // (FAT, some network shares, Wine on most host file systems) has the
  // default: the rest of the file is data.
  IoResult<std::optional<ByteRange>> next_data(uint64_t offset) override {
    ML_ASSIGN_OR_RETURN(uint64_t len, length());
    if (offset >= len) return std::optional<ByteRange>();
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = LONGLONG(offset);
    query.Length.QuadPart = LONGLONG(len - offset);
    FILE_ALLOCATED_RANGE_BUFFER first{};
    DWORD returned = 0;
    if (!::DeviceIoControl(h_, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &first, sizeof first,
                           &returned, nullptr)) {
      const DWORD err = ::GetLastError();
      // One range is all that is asked for; more of them is not a failure.
      if (err != ERROR_MORE_DATA) {
        if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_PARAMETER ||
            err == ERROR_CALL_NOT_IMPLEMENTED)
          return File::next_data(offset);
        return IoError::from_os(int(err));
      }
    }
    if (returned < sizeof first) return std::optional<ByteRange>();  // only holes from here on
    const uint64_t begin = std::max(offset, uint64_t(first.FileOffset.QuadPart));
    const uint64_t end = std::min(len, uint64_t(first.FileOffset.QuadPart) + uint64_t(first.Length.QuadPart));
    if (begin >= end) return std::optional<ByteRange>();
    return std::optional<ByteRange>(ByteRange{begin, end});
  }

 private:
  HANDLE h_;
};

// Holds the share-mode-zero handle and the byte-range lock taken through it.
class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE h) : h_(h) {}
  ~Win32FileLock() override {
    // Closing the handle ends the exclusion; the range is let go first, as the
    // system frees a closed handle's locks only when it gets round to it.
    OVERLAPPED ov = at_offset(kLockedRange.begin);
    (void)::UnlockFileEx(h_, 0, DWORD(kLockedRange.end - kLockedRange.begin), 0, &ov);
    ::CloseHandle(h_);
  }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

 private:
  HANDLE h_;
};

// The byte-range lock every system's lock file carries (kLockedRange in
// env.h), which a Linux process takes too. A volume without byte-range locks
// leaves the share mode alone to keep others out.
IoStatus lock_range(HANDLE h) {
  OVERLAPPED ov = at_offset(kLockedRange.begin);
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   DWORD(kLockedRange.end - kLockedRange.begin), 0, &ov))
    return {};
  switch (const DWORD err = ::GetLastError()) {
    case ERROR_LOCK_VIOLATION: return lock_held_elsewhere();
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return {};
    default: return IoError::from_os(int(err));
  }
}

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The entries of the folder `wide` (a system path).
IoResult<std::vector<DirEntry>> list_folder(std::wstring wide) {
  if (wide.empty() || !is_separator(wide.back())) wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return last_os_error();
  std::vector<DirEntry> entries;
  DWORD failure = ERROR_NO_MORE_FILES;
  do {
    std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry{narrow(name), EntryKind::File};
    // A reparse point (a symbolic link or junction) is reported as a link and never followed.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) entry.kind = EntryKind::Link;
    else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) entry.kind = EntryKind::Folder;
    else if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) entry.kind = EntryKind::Other;
    entry.hidden = (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(h, &found) || (failure = ::GetLastError()) != ERROR_NO_MORE_FILES);
  ::FindClose(h);
  if (failure != ERROR_NO_MORE_FILES) return IoError::from_os(int(failure));
  return entries;
}

// A folder held open without FILE_SHARE_DELETE: while the handle lives,
// Windows refuses to rename or remove the folder, and so the path of each
// entry, opened by path below it, still leads into this very folder.
// Entries are opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link is opened
// as itself and recognised on the handle, never followed.
class Win32Folder final : public OpenFolder {
 public:
  // `reparse` is FILE_FLAG_OPEN_REPARSE_POINT for a folder entered from its
  // parent, 0 for the folder a caller names (which may be reached through a link).
  static IoResult<std::unique_ptr<OpenFolder>> open(std::wstring path, DWORD reparse) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | reparse, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    return std::unique_ptr<OpenFolder>(new Win32Folder(h, std::move(path)));
  }
  ~Win32Folder() override { ::CloseHandle(h_); }
  Win32Folder(const Win32Folder&) = delete;
  Win32Folder& operator=(const Win32Folder&) = delete;

  IoResult<std::vector<DirEntry>> list() override { return list_folder(path_); }

  IoResult<OpenedEntry> open_entry(const std::string& name) override {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
      return IoError::from_os(ERROR_INVALID_NAME);
    ML_ASSIGN_OR_RETURN(std::wstring wide_name, widen(name));
    std::wstring path = path_;
    if (!is_separator(path.back())) path += L'\\';
    path += wide_name;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    Handle handle(h);
    BY_HANDLE_FILE_INFORMATION about;
    if (!::GetFileInformationByHandle(h, &about)) return last_os_error();
    OpenedEntry entry;
    if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.kind = EntryKind::Link;
    } else if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Opened again with the sharing that pins it, then checked once more:
      // it may have been swapped between the two opens.
      ML_ASSIGN_OR_RETURN(entry.folder, open(path, FILE_FLAG_OPEN_REPARSE_POINT));
      BY_HANDLE_FILE_INFORMATION again;
      const HANDLE pinned = static_cast<Win32Folder&>(*entry.folder).h_;
      if (!::GetFileInformationByHandle(pinned, &again)) return last_os_error();
      if ((again.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
          !(again.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        entry.folder.reset();
        entry.kind = (again.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link : EntryKind::Other;
        return entry;
      }
      entry.kind = EntryKind::Folder;
    } else if (::GetFileType(h) == FILE_TYPE_DISK) {
      HANDLE own = INVALID_HANDLE_VALUE;
      if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &own, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
        return last_os_error();
      entry.kind = EntryKind::File;
      entry.file.reset(new Win32File(own));
    }
    return entry;
  }

 private:
  Win32Folder(HANDLE h, std::wstring path) : h_(h), path_(std::move(path)) {}
  HANDLE h_;
  std::wstring path_;
};

// Overwrites a variable's value where the Win32 environment block keeps it:
// a value of the same length replaces it in place before it is removed.
void wipe_and_remove_win32(const std::wstring& name, size_t length) {
  std::wstring filler(length, L'0');
  ::SetEnvironmentVariableW(name.c_str(), filler.c_str());
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
}

class Win32Env final : public Env {
 public:
  IoResult<std::unique_ptr<File>> open_file(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS));
    return std::unique_ptr<File>(new Win32File(h));
  }

  IoResult<std::unique_ptr<File>> open_file_for_reading(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
    return std::unique_ptr<File>(new Win32File(h));
  }

  // Share mode zero: while this handle is open, every other open of the file
  // fails with ERROR_SHARING_VIOLATION, in this process or another. A Linux
  // holder does not take share modes, only the byte-range lock.
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS));
    if (IoStatus ranged = lock_range(h); !ranged.ok()) {
      ::CloseHandle(h);
      return std::move(ranged).error();
    }
    return std::unique_ptr<FileLock>(new Win32FileLock(h));
  }

  void random_bytes(uint8_t* out, size_t n) override {
    while (n > 0) {
      const ULONG chunk = ULONG(std::min<size_t>(n, 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) &&
          !fallback_random(out, chunk)) {
        std::fprintf(stderr, "fatal: system random generator failed\n");
        std::abort();
      }
      out += chunk;
      n -= chunk;
    }
  }

  int64_t now_unix_nanos() override {
    // 100-nanosecond intervals since 1601-01-01; 11644473600 s before 1970.
    constexpr int64_t kUnixEpochIn100ns = 116444736000000000;
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    const int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - kUnixEpochIn100ns) * 100;
  }

  void stderr_line(std::string_view line) override {
    std::string s(line);
    s += '\n';
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  }

  IoStatus create_dir_all(const std::string& path) override {
    if (path.empty()) return IoError::from_os(ERROR_PATH_NOT_FOUND);
    ML_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
    // Each prefix that ends before a separator names a folder to make; the
    // root of a drive ("C:", "\\?\C:") or of a share ("\\server\share",
    // "\\?\UNC\server\share") already exists.
    const size_t verbatim = wide.starts_with(kVerbatim) ? kVerbatim.size() : 0;
    const bool unc = verbatim != 0 ? std::wstring_view(wide).substr(verbatim).starts_with(L"UNC\\")
                                   : wide.size() >= 2 && is_separator(wide[0]) && is_separator(wide[1]);
    size_t first = verbatim;
    if (wide.size() >= verbatim + 2 && wide[verbatim + 1] == L':') first = verbatim + 2;
    if (unc) {
      first = wide.find_first_of(L"/\\", verbatim != 0 ? verbatim + 4 : 2);  // end of the server
      first = first == std::wstring::npos ? wide.size() : wide.find_first_of(L"/\\", first + 1);  // of the share
      if (first == std::wstring::npos) first = wide.size();
    }
    for (size_t end = first + 1; end <= wide.size(); ++end) {  // the root itself is not made
      if (end < wide.size() && !is_separator(wide[end])) continue;
      if (end == 0 || is_separator(wide[end - 1])) continue;  // a leading or doubled separator
      ML_ASSIGN_OR_RETURN(std::wstring partial, system_path(narrow(wide.substr(0, end))));
      if (!::CreateDirectoryW(partial.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return last_os_error();
    }
    ML_ASSIGN_OR_RETURN(std::wstring whole, system_path(path));
    const DWORD attrs = ::GetFileAttributesW(whole.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_os_error();
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return IoError::from_os(ERROR_ALREADY_EXISTS);
    return {};
  }

  IoResult<Bytes> read_file(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
    Handle file(h);
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return last_os_error();
      if (got == 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  IoStatus write_file(const std::string& path, ByteView data) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, GENERIC_WRITE, kShareAll, CREATE_ALWAYS));
    Handle file(h);
    size_t done = 0;
    while (done < data.size()) {
      DWORD put = 0;
      if (!::WriteFile(file.get(), data.data() + done, DWORD(std::min(data.size() - done, kMaxIo)), &put, nullptr))
        return last_os_error();
      if (put == 0) return IoError::with_message(IoCategory::WriteZero, "failed to write whole buffer");
      done += put;
    }
    return {};
  }

  IoStatus remove_file(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(std::wstring wide, system_path(path));
    if (!::DeleteFileW(wide.c_str())) return last_os_error();
    return {};
  }

  IoStatus rename_file(const std::string& from, const std::string& to) override {
    ML_ASSIGN_OR_RETURN(std::wstring wide_from, system_path(from));
    ML_ASSIGN_OR_RETURN(std::wstring wide_to, system_path(to));
    if (!::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return last_os_error();
    return {};
  }

  // A folder cannot be flushed on Windows; see the note at the top.
  IoStatus sync_dir(const std::string&) override { return {}; }

  bool file_exists(const std::string& path) override {
    auto wide = system_path(path);
    return wide.ok() && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  IoResult<std::vector<DirEntry>> list_dir(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(std::wstring wide, system_path(path));
    return list_folder(std::move(wide));
  }

  IoResult<std::unique_ptr<OpenFolder>> open_folder(const std::string& path) override {
    ML_ASSIGN_OR_RETURN(std::wstring wide, system_path(path));
    return Win32Folder::open(std::move(wide), 0);
  }

  // FILETIME counts 100-nanosecond ticks from 1601-01-01.
  IoStatus set_modified_time(const std::string& path, int64_t unix_nanos) override {
    ML_ASSIGN_OR_RETURN(HANDLE h, create_file(path, FILE_WRITE_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
    Handle file(h);
    const uint64_t ticks = uint64_t(unix_nanos / 100 + 116444736000000000LL);
    FILETIME time{DWORD(ticks & 0xffffffffu), DWORD(ticks >> 32)};
    if (!::SetFileTime(file.get(), nullptr, nullptr, &time)) return last_os_error();
    return {};
  }

  std::optional<std::string> get_env(const std::string& name) override {
    auto wide_name = widen(name);
    if (!wide_name.ok()) return std::nullopt;
    std::wstring value;
    if (!read_variable(*wide_name, value)) return std::nullopt;
    return narrow(value);
  }

  // The value lives in the Win32 environment block and in the C runtime's
  // copies of it (narrow and wide, made at start-up); each is overwritten
  // before the variable is removed from it.
  std::optional<std::string> take_env(const std::string& name) override {
    auto wide_name = widen(name);
    if (!wide_name.ok()) return std::nullopt;
    std::wstring value;
    if (!read_variable(*wide_name, value)) return std::nullopt;
    std::string out = narrow(value);
    if (char* crt = std::getenv(name.c_str())) {
      volatile char* p = crt;
      for (size_t i = 0, n = std::strlen(crt); i < n; ++i) p[i] = 0;
    }
    if (wchar_t* crt = ::_wgetenv(wide_name->c_str())) {
      volatile wchar_t* p = crt;
      for (size_t i = 0, n = std::wcslen(crt); i < n; ++i) p[i] = 0;
    }
    (void)::_putenv_s(name.c_str(), "");  // removes it from the runtime's copies
    wipe_and_remove_win32(*wide_name, value.size());
    volatile wchar_t* p = value.data();
    for (size_t i = 0; i < value.size(); ++i) p[i] = 0;
    return out;
  }

  IoStatus set_env(const std::string& name, const std::string& value) override {
    ML_ASSIGN_OR_RETURN(std::wstring wide_name, widen(name));
    ML_ASSIGN_OR_RETURN(std::wstring wide_value, widen(value));
    if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) return last_os_error();
    return {};
  }

  unsigned cpu_count() override {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }

 private:
  static bool read_variable(const std::wstring& name, std::wstring& value) {
    for (DWORD size = 256;;) {
      value.assign(size, L'\0');
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        value.clear();  // present and empty
        return true;
      }
      if (n < size) {
        value.resize(n);
        return true;
      }
      size = n;  // the size needed, terminator included
    }
  }

  // RtlGenRandom, exported by advapi32 as SystemFunction036: the generator of
  // systems or sandboxes where BCryptGenRandom is unavailable.
  static bool fallback_random(uint8_t* out, ULONG n) {
    HMODULE advapi = ::LoadLibraryW(L"advapi32.dll");
    if (advapi == nullptr) return false;
    using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    auto gen = reinterpret_cast<RtlGenRandomFn>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "SystemFunction036")));
    const bool ok = gen != nullptr && gen(out, n);
    ::FreeLibrary(advapi);
    return ok;
  }
};

}  // namespace

Env& default_env() {
  static Win32Env env;
  return env;
}

void lower_this_thread_priority(Background how) {
  // Windows runs the highest priority ready thread: below normal already gives
  // way to every thread at normal priority, idle to every thread above it.
  (void)::SetThreadPriority(::GetCurrentThread(),
                            how == Background::Idle ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_BELOW_NORMAL);
}

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      DWORD(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(buf, n);
  while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
  std::string out = narrow(text);
  ::LocalFree(buf);
  return out;
}

IoCategory io_category_of_os_code(int code) {
  switch (DWORD(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return IoCategory::NotFound;
    case ERROR_ACCESS_DENIED: return IoCategory::PermissionDenied;
    case ERROR_WRITE_PROTECT: return IoCategory::ReadOnlyFilesystem;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return IoCategory::AlreadyExists;
    // A lock held elsewhere, as flock's EWOULDBLOCK on Linux.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return IoCategory::WouldBlock;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NO_UNICODE_TRANSLATION: return IoCategory::InvalidInput;
    case ERROR_OPERATION_ABORTED: return IoCategory::Interrupted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return IoCategory::OutOfMemory;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return IoCategory::StorageFull;
    case ERROR_FILE_TOO_LARGE: return IoCategory::FileTooLarge;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return IoCategory::Unsupported;
    default: return IoCategory::Other;
  }
}

}  // namespace ml
