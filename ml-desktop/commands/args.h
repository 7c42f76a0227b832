// Reading and type-checking a command's JSON arguments. Every refusal names the
// command and the argument: "invalid args `id` for command `get`: …".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "crypto/secret_key.h"
#include "ml-desktop/commands/answer.h"

namespace ml::desktop {

class Args {
 public:
  // `args` must outlive the reader. Null counts as an empty object.
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}
  // A reader that may take string values out of `args` instead of copying them.
  Args(std::string_view command, nlohmann::json& args) : command_(command), args_(args), owned_(&args) {}

  // Fails unless the arguments are an object (or null).
  CmdResult<bool> check_object() const;

  CmdResult<uint64_t> u64(std::string_view key) const;   // 0 to 2^64-1
  CmdResult<uint32_t> u32(std::string_view key) const;   // 0 to 2^32-1
  CmdResult<Text> string(std::string_view key) const;
  // An optional string: nullopt when the key is absent or null.
  CmdResult<std::optional<std::string>> optional_string(std::string_view key) const;
  // An optional 0 to 2^64-1: nullopt when the key is absent or null.
  CmdResult<std::optional<uint64_t>> optional_u64(std::string_view key) const;
  // The same, moved out of the arguments when the reader may change them (the
  // value left behind is an empty string): an export document is not copied.
  CmdResult<Text> take_string(std::string_view key);
  // A string whose bytes are a secret (passphrases, passwords): wiped when done.
  CmdResult<SecretBytes> secret_string(std::string_view key) const;
  CmdResult<Bytes> byte_array(std::string_view key) const;  // integers 0 to 255

 private:
  CmdResult<const nlohmann::json*> find(std::string_view key) const;
  bool absent(std::string_view key) const;  // no such key, or null
  CmdResult<const nlohmann::json*> string_type(std::string_view key) const;
  std::string refuse(std::string_view key, std::string_view detail) const;
  CmdResult<uint64_t> unsigned_in_range(std::string_view key, uint64_t max) const;

  std::string_view command_;
  const nlohmann::json& args_;
  nlohmann::json* owned_ = nullptr;
};

}  // namespace ml::desktop
