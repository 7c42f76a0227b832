/*
 * Checks the exact rendered text of each engine error kind and how IoError renders system codes
 * and layered context. The system-dependent tests take their codes from testing helpers and build
 * the expected text with os_error_text, so they hold whatever number and wording the platform
 * uses.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/os_failures.h"

namespace ml {
namespace {

// The second checksum case shows that hex digits are lowercase and padded to eight, and the
// unknown transaction case shows that the largest uint64 renders in full.
TEST(EngineErrorTest, RendersEveryKindExactly) {
  // Each case holds its EngineError by value, built by a factory in the initializer.
  const struct {
    EngineError error;
    const char* text;
  } cases[] = {
      {EngineError::invalid_magic({0, 0, 0, 0}), "invalid magic bytes: got [0, 0, 0, 0]"},
      {EngineError::invalid_magic({77, 76, 80, 255}), "invalid magic bytes: got [77, 76, 80, 255]"},
      {EngineError::unsupported_version(2), "unsupported format version: 2"},
      {EngineError::invalid_page_type(5), "invalid page type tag: 5"},
      {EngineError::invalid_page_size(8192, 8191), "invalid page size: expected 8192 bytes, got 8191"},
      {EngineError::checksum_mismatch(42, 255, 7),
       "checksum mismatch on page 7: expected 0x0000002a, got 0x000000ff"},
      {EngineError::checksum_mismatch(0xDEADBEEF, 0x1A2B, 0), "checksum mismatch on page 0: expected 0xdeadbeef, got 0x00001a2b"},
      {EngineError::wal_invalid_op(9), "WAL invalid op code: 9"},
      {EngineError::wal_invalid_magic({1, 2, 3, 4}), "WAL invalid magic: got [1, 2, 3, 4]"},
      {EngineError::wal_truncated(), "WAL record is truncated"},
      {EngineError::wal_checksum_mismatch(1, 0xFFFFFFFF), "WAL checksum mismatch: expected 0x00000001, got 0xffffffff"},
      {EngineError::wal_unknown_tx(18446744073709551615ull), "WAL operation on unknown tx_id 18446744073709551615"},
      {EngineError::key_derivation(), "key derivation failed"},
      {EngineError::ciphertext_too_short(28, 27), "ciphertext is too short: need at least 28 bytes, got 27"},
      {EngineError::decryption_failed(), "decryption failed: authentication tag mismatch"},
      {EngineError::record_too_large(8105, 8064), "record payload too large: 8105 bytes, max 8064"},
      {EngineError::collection_name_too_long(65, 64), "collection name too long: 65 bytes, max 64"},
      {EngineError::record_not_found(42), "record not found: id 42"},
      {EngineError::meta_invalid("expected Meta page, got Data"), "meta page is invalid: expected Meta page, got Data"},
      {EngineError::schema_mismatch(2, 1), "schema version mismatch: db is v2, code expects v1"},
      {EngineError::serialization("record id mismatch: expected 3, found 4"),
       "serialization error: record id mismatch: expected 3, found 4"},
      {EngineError::export_format("x"), "export format error: x"},
      {EngineError::import_format("blob troppo corto"), "import format error: blob troppo corto"},
      {EngineError::io(IoError::with_message(IoCategory::UnexpectedEof, "failed to fill whole buffer")),
       "I/O error: failed to fill whole buffer"},
      {EngineError::no_record_id_left(16777214), "no record id left: every id up to 16777214 has been used"},
  };
  // Compares whole strings, so any change to a message's wording, order or punctuation fails here.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(IoErrorTest, OsErrorsCarryTheSystemTextAndCode) {
  // A lock already held elsewhere must map to WouldBlock, and an OS error renders as the system
  // text followed by its code.
  const testing::OsFailure held = testing::lock_held_failure();
  IoError e = IoError::from_os(held.code);
  EXPECT_EQ(e.category(), IoCategory::WouldBlock);
  EXPECT_EQ(e.to_string(), os_error_text(held.code) + " (os error " + std::to_string(held.code) + ")");
}

TEST(IoErrorTest, ContextKeepsCategoryAndNests) {
  const testing::OsFailure missing = testing::missing_folder_failure();
  const std::string rendered = os_error_text(missing.code) + " (os error " + std::to_string(missing.code) + ")";
  // Wrapping turns the error into a message-only one: the category survives but the code is gone,
  // and each outer context is put before the inner text.
  IoError inner = IoError::from_os(missing.code);
  IoError wrapped = inner.with_context("failed to open main file /x/y.ml");
  EXPECT_EQ(wrapped.category(), IoCategory::NotFound);
  EXPECT_FALSE(wrapped.os_code().has_value());
  EXPECT_EQ(wrapped.to_string(), "failed to open main file /x/y.ml: " + rendered);
  // The implicit conversion from IoError gives the Io kind, whose prefix comes before the
  // outermost context.
  EXPECT_EQ(EngineError(wrapped.with_context("outer")).to_string(),
            "I/O error: outer: failed to open main file /x/y.ml: " + rendered);
}

}  // namespace
}  // namespace ml
