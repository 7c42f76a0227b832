// The fixture of the saved-credential tests: commands against a test's own
// data folder, with helpers to read, write and snapshot its files. Used by
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "ml-desktop/commands/command_test_fixture.h"

namespace ml::desktop::testing {

class CredentialsTest : public CommandTest {
 protected:
  void write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(env.create_dir_all(env.data_dir()).ok());
    ASSERT_TRUE(env.write_file(env.data_file(name), as_bytes(content)).ok());
  }
  Bytes read(const std::string& name) {
    auto r = env.read_file(env.data_file(name));
    return r.ok() ? r.value() : Bytes();
  }
  std::string read_text(const std::string& name) { return std::string(as_chars(read(name))); }
  bool exists(const std::string& name) { return std::filesystem::exists(env.data_file(name)); }
  // The device key file in the system's protected form: "MLDK", version 1 and
  // 60 sealed bytes on Linux; on Windows the data protection API's blob
  // (version 1, a provider GUID, and more than the key's 32 bytes).
  bool is_protected(const Bytes& content) {
#ifdef _WIN32
    static const uint8_t kVersion[4] = {0x01, 0x00, 0x00, 0x00};
    return content.size() > 20 + 32 && std::equal(kVersion, kVersion + 4, content.begin());
#else
    return content.size() == 65 && std::string(content.begin(), content.begin() + 4) == "MLDK" && content[4] == 1;
#endif
  }
  // Every file of the data directory with its content.
  using Files = std::map<std::string, Bytes>;
  Files snapshot() {
    Files files;
    for (const auto& e : std::filesystem::directory_iterator(env.data_dir()))
      files[e.path().filename().string()] = read(e.path().filename().string());
    return files;
  }
#ifndef _WIN32
  // As a keyring reset does: the item goes, through another client of the service.
  void clear_protection_key_in_keyring() {
    auto [status, output] =
        run_process("secret-tool clear application local.marrowlark purpose device-protection-key");
    ASSERT_EQ(status, 0) << output;
  }
#endif
};

}  // namespace ml::desktop::testing
