// ByteCursor: a sequential reader of little-endian fields over bytes that came
// off disk and out of decryption. Every length is checked against what is left
// before it is used, and each take names its field, so that a damaged
// encoding says where it stopped making sense.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace ml {

class ByteCursor {
 public:
  // `what` names the whole encoding in errors ("record", "long record head").
  ByteCursor(ByteView bytes, const char* what) : bytes_(bytes), what_(what) {}

  EResult<ByteView> take(uint64_t n, const char* field) {
    if (n > left()) {
      return EngineError::serialization(std::string(what_) + " cut short: " + field + " needs " + std::to_string(n) +
                                        " bytes at offset " + std::to_string(pos_) + ", " + std::to_string(left()) +
                                        " left");
    }
    ByteView out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  EResult<uint64_t> u64(const char* field) {
    ML_ASSIGN_OR_RETURN(ByteView b, take(8, field));
    return load_le64(b.data());
  }
  EResult<uint32_t> u32(const char* field) {
    ML_ASSIGN_OR_RETURN(ByteView b, take(4, field));
    return load_le32(b.data());
  }
  EResult<uint16_t> u16(const char* field) {
    ML_ASSIGN_OR_RETURN(ByteView b, take(2, field));
    return load_le16(b.data());
  }
  EResult<uint8_t> u8(const char* field) {
    ML_ASSIGN_OR_RETURN(ByteView b, take(1, field));
    return b[0];
  }

  size_t pos() const { return pos_; }
  uint64_t left() const { return bytes_.size() - pos_; }

 private:
  ByteView bytes_;
  const char* what_;
  size_t pos_ = 0;
};

}  // namespace ml
