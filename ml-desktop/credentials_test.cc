// Saved credentials against a real Secret Service (the test runs inside its own
// keyring session): round trips, the exact failure texts of damaged files, and
// the life of the device key.
#include "ml-desktop/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/base64.h"
#include "ml-desktop/command_test_fixture.h"
#include "ml-desktop/desktop_test_env.h"
#include "ml-desktop/device_key.h"
#include "ml-desktop/dispatcher.h"
#include "ml-desktop/secret_service.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

using nlohmann::json;

class CredentialsTest : public testing::CommandTest {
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
  bool is_protected(const Bytes& content) {
    return content.size() == 65 && std::string(content.begin(), content.begin() + 4) == "MLDK" && content[4] == 1;
  }
};

TEST_F(CredentialsTest, SaveLoadDeleteRoundTrips) {
  EXPECT_EQ(ok("load_password"), Json(nullptr));
  EXPECT_EQ(ok("load_key"), Json(nullptr));
  EXPECT_EQ(ok("delete_password"), Json(nullptr));  // absent: not an error
  EXPECT_EQ(ok("delete_key"), Json(nullptr));
  EXPECT_FALSE(exists(".device_key"));  // loading nothing needs no key

  const struct {
    std::string password;
    json key;
  } cases[] = {
      {"", json::array()},
      {"correct horse", {0, 1, 127, 128, 255}},
      {"p\xC3\xA4ss \xF0\x9F\x94\x91\n", {42}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("save_password", {{"password", c.password}}), Json(nullptr));
    EXPECT_EQ(ok("save_key", {{"key", c.key}}), Json(nullptr));
    EXPECT_EQ(ok("load_password"), Json(c.password));
    EXPECT_EQ(ok("load_key"), Json(c.key));
    // One line of canonical Base64 of nonce || ciphertext || tag.
    std::string text = read_text("password.enc");
    auto blob = base64_decode_canonical(text);
    ASSERT_TRUE(blob.ok()) << text;
    EXPECT_EQ(blob.value().size(), 12 + c.password.size() + 16);
  }
  EXPECT_TRUE(is_protected(read(".device_key")));

  EXPECT_EQ(ok("delete_password"), Json(nullptr));
  EXPECT_EQ(ok("load_password"), Json(nullptr));
  EXPECT_EQ(ok("load_key"), Json(cases[2].key));  // the other file is untouched
  EXPECT_EQ(ok("delete_key"), Json(nullptr));
  EXPECT_EQ(ok("load_key"), Json(nullptr));
  EXPECT_TRUE(exists(".device_key"));  // never deleted
}

TEST_F(CredentialsTest, DamagedCredentialFilesFailWithExactTexts) {
  ok("save_password", {{"password", "secret"}});
  const std::string good = read_text("password.enc");
  const struct {
    std::string content;
    std::string message;  // empty: loads as "secret"
  } cases[] = {
      {"  \r\n\t" + good + "\n \xE3\x80\x80", ""},  // Unicode white space around is trimmed
      {good.substr(0, 8) + "\n" + good.substr(8), "decode: Invalid symbol 10, offset 8."},
      {"  " + good.substr(0, 8) + " " + good.substr(8), "decode: Invalid symbol 32, offset 8."},
      {"AAAAAAAAAAAAAAAA", "password.enc is corrupted"},          // 12 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAA", "decrypt: aead::Error"},        // 18 bytes: too short for a tag
      {"AAAAAAAAAAAAAAAAAAAA", "decrypt: aead::Error"},            // 15 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "decrypt: aead::Error"},  // 30 bytes, wrong tag
      {"", "password.enc is corrupted"},
      {"\xFF\xFE", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write("password.enc", c.content);
    if (c.message.empty()) {
      EXPECT_EQ(ok("load_password"), Json("secret"));
    } else {
      EXPECT_EQ(fail("load_password"), c.message) << c.content;
    }
  }
  write("key.enc", "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(fail("load_key"), "key.enc is corrupted");

  // A password whose decrypted bytes are not UTF-8.
  auto device_key = load_or_create_device_key(env);
  ASSERT_TRUE(device_key.ok()) << device_key.error();
  auto sealed = seal_credential(env, device_key.value(), as_bytes("ok\xE2\x82"));
  ASSERT_TRUE(sealed.ok());
  write("password.enc", sealed.value().str);
  EXPECT_EQ(fail("load_password"), "incomplete utf-8 byte sequence from index 2");
}

TEST_F(CredentialsTest, LosingTheDeviceKeyMakesSavedCredentialsUnreadable) {
  ok("save_password", {{"password", "secret"}});
  const Bytes first_key = read(".device_key");
  ASSERT_TRUE(env.remove_file(env.data_file(".device_key")).ok());
  EXPECT_EQ(fail("load_password"), "decrypt: aead::Error");
  const Bytes second_key = read(".device_key");
  EXPECT_TRUE(is_protected(second_key));
  EXPECT_NE(second_key, first_key);
  EXPECT_EQ(fail("load_password"), "decrypt: aead::Error");  // for good, and the new key stays
  EXPECT_EQ(read(".device_key"), second_key);

  // Content that cannot be unprotected is replaced the same way.
  write(".device_key", "not a key at all");
  EXPECT_EQ(fail("load_password"), "decrypt: aead::Error");
  EXPECT_TRUE(is_protected(read(".device_key")));
}

TEST_F(CredentialsTest, ARawDeviceKeyIsUsedAndRewrittenProtected) {
  SecretKey raw;
  env.random_bytes(raw.data(), raw.size());
  auto sealed = seal_credential(env, raw, as_bytes("from raw"));
  ASSERT_TRUE(sealed.ok());
  write("password.enc", sealed.value().str);
  write(".device_key", as_chars(raw.view()));

  EXPECT_EQ(ok("load_password"), Json("from raw"));
  const Bytes rewritten = read(".device_key");
  EXPECT_TRUE(is_protected(rewritten));
  EXPECT_EQ(as_chars(rewritten).find(as_chars(raw.view())), std::string::npos);
  EXPECT_EQ(ok("load_password"), Json("from raw"));  // the protected form holds the same key
  EXPECT_EQ(read(".device_key"), rewritten);         // and is not rewritten again
}

TEST_F(CredentialsTest, AProtectedDeviceKeyOpensOnlyWithThisKeyringsProtectionKey) {
  ok("save_password", {{"password", "secret"}});
  auto protection = lookup_protection_key();
  ASSERT_TRUE(protection.ok() && protection.value()) << (protection.ok() ? "none stored" : protection.error());
  const Bytes device_key_file = read(".device_key");

  // As if the file had been copied to another user or computer.
  SecretKey other;
  env.random_bytes(other.data(), other.size());
  ASSERT_TRUE(store_protection_key(other).ok());
  auto opened = unprotect_device_key(device_key_file);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened.value().has_value());
  EXPECT_EQ(fail("load_password"), "decrypt: aead::Error");

  // Back with the right protection key, the original device key opens again.
  ASSERT_TRUE(store_protection_key(*protection.value()).ok());
  auto reopened = unprotect_device_key(device_key_file);
  ASSERT_TRUE(reopened.ok() && reopened.value().has_value());
}

TEST_F(CredentialsTest, WithoutASecretServiceNothingIsWrittenInTheClear) {
  // A separate process, since this one is already connected to the session bus.
  std::string data = tmp.path() + "/data";
  std::string cmd = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp.path() + "/no-bus XDG_DATA_HOME='" + data +
                    "' " ML_CLI_PATH " save_password '{\"password\": \"x\"}'";
  auto [status, output] = run_process(cmd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output.rfind("no secret service available: ", 0), 0u) << output;
  EXPECT_FALSE(exists(".device_key"));
  EXPECT_FALSE(exists("password.enc"));
}

}  // namespace
}  // namespace ml::desktop
