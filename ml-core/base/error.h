// EngineError: the one error type of the storage engine. Each kind carries the
// values its message needs and renders to the exact user-visible text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/io_error.h"
#include "base/result.h"

namespace ml {

enum class ErrorKind : uint8_t {
  InvalidMagic,
  UnsupportedVersion,
  InvalidPageType,
  InvalidPageSize,
  ChecksumMismatch,
  WalInvalidOp,
  WalInvalidMagic,
  WalTruncated,
  WalChecksumMismatch,
  WalUnknownTx,
  KeyDerivation,
  CiphertextTooShort,
  DecryptionFailed,
  RecordTooLarge,
  CollectionNameTooLong,
  RecordNotFound,
  MetaInvalid,
  SchemaMismatch,
  Serialization,
  ExportFormat,
  ImportFormat,
  Io,
  NoRecordIdLeft,
};

using Magic = std::array<uint8_t, 4>;

class EngineError {
 public:
  static EngineError invalid_magic(Magic got);
  static EngineError unsupported_version(uint16_t version);
  static EngineError invalid_page_type(uint8_t tag);
  static EngineError invalid_page_size(uint64_t expected, uint64_t actual);
  static EngineError checksum_mismatch(uint32_t expected, uint32_t actual, uint64_t page);
  static EngineError wal_invalid_op(uint8_t op);
  static EngineError wal_invalid_magic(Magic got);
  static EngineError wal_truncated();
  static EngineError wal_checksum_mismatch(uint32_t expected, uint32_t actual);
  static EngineError wal_unknown_tx(uint64_t tx_id);
  static EngineError key_derivation();
  static EngineError ciphertext_too_short(uint64_t need, uint64_t got);
  static EngineError decryption_failed();
  static EngineError record_too_large(uint64_t size, uint64_t max);
  static EngineError collection_name_too_long(uint64_t len, uint64_t max);
  static EngineError record_not_found(uint64_t id);
  static EngineError meta_invalid(std::string detail);
  static EngineError schema_mismatch(uint32_t db_version, uint32_t expected);
  static EngineError serialization(std::string detail);
  static EngineError export_format(std::string detail);
  static EngineError import_format(std::string detail);
  static EngineError io(IoError error);
  // Every id up to `max` (MAX_RECORD_ID) has been handed out.
  static EngineError no_record_id_left(uint64_t max);

  // Any system I/O error converts to the Io kind unchanged.
  EngineError(IoError error);  // NOLINT(google-explicit-constructor)

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The I/O error carried by an Io error, or null.
  const IoError* io_error() const { return kind_ == ErrorKind::Io ? &io_ : nullptr; }
  // The carried numbers in placeholder order of the kind's message (for tests and callers that branch).
  uint64_t value(int i) const { return nums_[i]; }
  const std::string& detail() const { return text_; }

  // The exact text rendering, e.g. "record not found: id 42".
  std::string to_string() const;

 private:
  explicit EngineError(ErrorKind kind) : kind_(kind), io_(IoError::with_message(IoCategory::Other, {})) {}

  ErrorKind kind_;
  std::array<uint64_t, 3> nums_{};
  Magic magic_{};
  std::string text_;
  IoError io_;
};

template <typename T>
using EResult = Result<T, EngineError>;
using Status = Result<void, EngineError>;

template <typename T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<void, IoError>;

}  // namespace ml
