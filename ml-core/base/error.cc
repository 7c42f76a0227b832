/*
 * Builds and renders engine errors. Each factory makes an error of one kind through the private
 * kind constructor and stores the values its message needs in nums_, magic_ or text_. to_string
 * later reads those slots back by position, so a factory and the matching case in to_string must
 * agree on slot order. Io errors take the other constructor and render through the carried
 * IoError.
 */
#include "base/error.h"

#include <cstdio>

namespace ml {
namespace {

// Zero-padded to eight lowercase hex digits after 0x, as 42 gives 0x0000002a; the 16-byte buffer
// holds those 10 characters and the terminator.
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// std::to_string takes each byte through an integer overload, so bytes print as decimal numbers,
// as {77, 76, 80, 255} gives [77, 76, 80, 255].
std::string magic_list(const Magic& m) {
  return "[" + std::to_string(m[0]) + ", " + std::to_string(m[1]) + ", " + std::to_string(m[2]) +
         ", " + std::to_string(m[3]) + "]";
}

}  // namespace

// Declares a local e of the given kind; each factory then fills the slots its message reads and
// returns e. The macro is undefined after the factories.
#define ML_MAKE(kind_name) EngineError e(ErrorKind::kind_name)

EngineError EngineError::invalid_magic(Magic got) { ML_MAKE(InvalidMagic); e.magic_ = got; return e; }
EngineError EngineError::unsupported_version(uint16_t v) { ML_MAKE(UnsupportedVersion); e.nums_[0] = v; return e; }
EngineError EngineError::invalid_page_type(uint8_t t) { ML_MAKE(InvalidPageType); e.nums_[0] = t; return e; }
EngineError EngineError::invalid_page_size(uint64_t expected, uint64_t actual) {
  ML_MAKE(InvalidPageSize); e.nums_ = {expected, actual, 0}; return e;
}
// The page is stored first although it is passed last, because to_string reads nums_[0] as the
// page and nums_[1], nums_[2] as the two sums.
EngineError EngineError::checksum_mismatch(uint32_t expected, uint32_t actual, uint64_t page) {
  ML_MAKE(ChecksumMismatch); e.nums_ = {page, expected, actual}; return e;
}
EngineError EngineError::wal_invalid_op(uint8_t op) { ML_MAKE(WalInvalidOp); e.nums_[0] = op; return e; }
EngineError EngineError::wal_invalid_magic(Magic got) { ML_MAKE(WalInvalidMagic); e.magic_ = got; return e; }
EngineError EngineError::wal_truncated() { ML_MAKE(WalTruncated); return e; }
EngineError EngineError::wal_checksum_mismatch(uint32_t expected, uint32_t actual) {
  ML_MAKE(WalChecksumMismatch); e.nums_ = {expected, actual, 0}; return e;
}
EngineError EngineError::wal_unknown_tx(uint64_t tx) { ML_MAKE(WalUnknownTx); e.nums_[0] = tx; return e; }
EngineError EngineError::key_derivation() { ML_MAKE(KeyDerivation); return e; }
EngineError EngineError::ciphertext_too_short(uint64_t need, uint64_t got) {
  ML_MAKE(CiphertextTooShort); e.nums_ = {need, got, 0}; return e;
}
EngineError EngineError::decryption_failed() { ML_MAKE(DecryptionFailed); return e; }
EngineError EngineError::record_too_large(uint64_t size, uint64_t max) {
  ML_MAKE(RecordTooLarge); e.nums_ = {size, max, 0}; return e;
}
EngineError EngineError::collection_name_too_long(uint64_t len, uint64_t max) {
  ML_MAKE(CollectionNameTooLong); e.nums_ = {len, max, 0}; return e;
}
EngineError EngineError::record_not_found(uint64_t id) { ML_MAKE(RecordNotFound); e.nums_[0] = id; return e; }
EngineError EngineError::meta_invalid(std::string d) { ML_MAKE(MetaInvalid); e.text_ = std::move(d); return e; }
EngineError EngineError::schema_mismatch(uint32_t db, uint32_t expected) {
  ML_MAKE(SchemaMismatch); e.nums_ = {db, expected, 0}; return e;
}
EngineError EngineError::serialization(std::string d) { ML_MAKE(Serialization); e.text_ = std::move(d); return e; }
EngineError EngineError::export_format(std::string d) { ML_MAKE(ExportFormat); e.text_ = std::move(d); return e; }
EngineError EngineError::import_format(std::string d) { ML_MAKE(ImportFormat); e.text_ = std::move(d); return e; }
// Goes through the converting constructor instead of ML_MAKE, so io_ holds the given error rather
// than the empty placeholder.
EngineError EngineError::io(IoError error) { return EngineError(std::move(error)); }
EngineError EngineError::no_record_id_left(uint64_t max) { ML_MAKE(NoRecordIdLeft); e.nums_[0] = max; return e; }

#undef ML_MAKE

EngineError::EngineError(IoError error) : kind_(ErrorKind::Io), io_(std::move(error)) {}

// n(i) renders slot i in decimal; slots a factory did not set stay zero from their initializer.
std::string EngineError::to_string() const {
  auto n = [this](int i) { return std::to_string(nums_[i]); };
  switch (kind_) {
    case ErrorKind::InvalidMagic: return "invalid magic bytes: got " + magic_list(magic_);
    case ErrorKind::UnsupportedVersion: return "unsupported format version: " + n(0);
    case ErrorKind::InvalidPageType: return "invalid page type tag: " + n(0);
    case ErrorKind::InvalidPageSize: return "invalid page size: expected " + n(0) + " bytes, got " + n(1);
    // The sums were stored from uint32_t values, so narrowing them back loses nothing before
    // hex32.
    case ErrorKind::ChecksumMismatch:
      return "checksum mismatch on page " + n(0) + ": expected " + hex32(uint32_t(nums_[1])) +
             ", got " + hex32(uint32_t(nums_[2]));
    case ErrorKind::WalInvalidOp: return "WAL invalid op code: " + n(0);
    case ErrorKind::WalInvalidMagic: return "WAL invalid magic: got " + magic_list(magic_);
    case ErrorKind::WalTruncated: return "WAL record is truncated";
    case ErrorKind::WalChecksumMismatch:
      return "WAL checksum mismatch: expected " + hex32(uint32_t(nums_[0])) + ", got " +
             hex32(uint32_t(nums_[1]));
    case ErrorKind::WalUnknownTx: return "WAL operation on unknown tx_id " + n(0);
    case ErrorKind::KeyDerivation: return "key derivation failed";
    case ErrorKind::CiphertextTooShort:
      return "ciphertext is too short: need at least " + n(0) + " bytes, got " + n(1);
    case ErrorKind::DecryptionFailed: return "decryption failed: authentication tag mismatch";
    case ErrorKind::RecordTooLarge: return "record payload too large: " + n(0) + " bytes, max " + n(1);
    case ErrorKind::CollectionNameTooLong:
      return "collection name too long: " + n(0) + " bytes, max " + n(1);
    case ErrorKind::RecordNotFound: return "record not found: id " + n(0);
    case ErrorKind::MetaInvalid: return "meta page is invalid: " + text_;
    case ErrorKind::SchemaMismatch:
      return "schema version mismatch: db is v" + n(0) + ", code expects v" + n(1);
    case ErrorKind::Serialization: return "serialization error: " + text_;
    case ErrorKind::ExportFormat: return "export format error: " + text_;
    case ErrorKind::ImportFormat: return "import format error: " + text_;
    // Renders the carried error, which already includes any context it was wrapped in, after a
    // fixed prefix.
    case ErrorKind::Io: return "I/O error: " + io_.to_string();
    case ErrorKind::NoRecordIdLeft: return "no record id left: every id up to " + n(0) + " has been used";
  }
  // Every enumerator has a case above, so this empty string is returned only for a kind_ value
  // outside the enumeration.
  return {};
}

}  // namespace ml
