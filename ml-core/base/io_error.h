// IoError: a system I/O failure as the engine carries it. It has a category and
// either an operating-system error code or a message; context wrapping keeps the
// category and renders "{context}: {inner}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ml {

enum class IoCategory {
  NotFound,
  PermissionDenied,
  ReadOnlyFilesystem,  // the medium or the file system takes no writes (write-protected, mounted read-only)
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  StorageFull,
  FileTooLarge,
  Other,
};

class IoError {
 public:
  // An error reported by the operating system with its numeric code.
  static IoError from_os(int code);
  static IoError with_message(IoCategory category, std::string message);

  IoCategory category() const { return category_; }
  std::optional<int> os_code() const { return os_code_; }

  // "{system text} (os error {code})" or the message alone.
  std::string to_string() const;

  // A new error of the same category whose message is "{context}: {this}".
  IoError with_context(std::string_view context) const;

 private:
  IoError(IoCategory category, std::optional<int> code, std::string message)
      : category_(category), os_code_(code), message_(std::move(message)) {}

  IoCategory category_;
  std::optional<int> os_code_;
  std::string message_;
};

}  // namespace ml
