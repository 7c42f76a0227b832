// Saved credentials on every system: round trips, the exact failure texts of
// damaged files, and the life of the device key. (On Linux against a real
// Secret Service, the test running inside its own keyring session; the
// keyring's own cases are in credentials_secret_service_test.cc.)
#include "ml-desktop/credentials/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "ml-desktop/credentials/credentials_test_fixture.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/credentials/device_key.h"
#include "ml-desktop/commands/dispatcher.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

using nlohmann::json;
using testing::CredentialsTest;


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

TEST_F(CredentialsTest, AnExistingDeviceKeyIsNeverReplaced) {
  ok("save_password", {{"password", "secret"}});
  const Files before = snapshot();
  const Bytes device_key = read(".device_key");

  // Gone: loads say so and create nothing; the file put back opens again.
  ASSERT_TRUE(env.remove_file(env.data_file(".device_key")).ok());
  EXPECT_EQ(fail("load_password"), DEVICE_KEY_MISSING);
  EXPECT_FALSE(exists(".device_key"));
  write(".device_key", as_chars(device_key));
  EXPECT_EQ(ok("load_password"), Json("secret"));

  // Damaged: loads and saves fail, and neither file changes.
  write(".device_key", "not a key at all");
  EXPECT_EQ(fail("load_password"), DEVICE_KEY_CORRUPTED);
  EXPECT_EQ(fail("save_password", {{"password", "other"}}), DEVICE_KEY_CORRUPTED);
  EXPECT_EQ(read_text(".device_key"), "not a key at all");
  EXPECT_EQ(read("password.enc"), before.at("password.enc"));
}

TEST_F(CredentialsTest, SavesSurviveACrashAtEveryFlush) {
  // The first save also creates the device key; later ones replace files.
  const std::vector<std::pair<std::string, json>> steps = {
      {"save_password", {{"password", "one"}}},
      {"save_key", {{"key", {1}}}},
      {"save_password", {{"password", "two"}}},
      {"save_key", {{"key", {2, 3}}}},
  };
  using Saved = std::pair<Json, Json>;  // what load_password and load_key answer
  auto apply = [](Saved saved, const std::pair<std::string, json>& step) {
    (step.first == "save_password" ? saved.first : saved.second) = step.second.begin().value();
    return saved;
  };
  int flushes = 0;
  {
    ml::testing::TempDir root;
    testing::DesktopTestEnv base(root.path());
    ml::testing::FaultEnv faulty(base);
    for (const auto& [cmd, args] : steps) ASSERT_TRUE(dispatch(state, faulty, cmd, args).ok()) << cmd;
    flushes = faulty.sync_count();
  }
  ASSERT_GE(flushes, 2 * int(steps.size()) + 2);
  for (bool power_loss : {true, false}) {
    for (int k = 0; k <= flushes; ++k) {
      SCOPED_TRACE("after " + std::to_string(k) + " flushes, " + (power_loss ? "power loss" : "process crash"));
      ml::testing::TempDir root;
      testing::DesktopTestEnv base(root.path());
      ml::testing::FaultEnv faulty(base);
      faulty.die_after_syncs(k);
      Saved acknowledged{nullptr, nullptr};
      std::optional<Saved> in_doubt;
      for (const auto& step : steps) {
        if (!dispatch(state, faulty, step.first, step.second).ok()) {
          in_doubt = apply(acknowledged, step);
          break;
        }
        acknowledged = apply(acknowledged, step);
      }
      if (power_loss) faulty.drop_unsynced(); else faulty.revive();
      Answer password = dispatch(state, base, "load_password", json::object());
      Answer key = dispatch(state, base, "load_key", json::object());
      ASSERT_TRUE(password.ok()) << password.error();
      ASSERT_TRUE(key.ok()) << key.error();
      const Saved seen{password.value(), key.value()};
      EXPECT_TRUE(seen == acknowledged || (in_doubt && seen == *in_doubt))
          << "seen " << seen.first << " " << seen.second << ", acknowledged " << acknowledged.first << " "
          << acknowledged.second;
    }
  }
}

}  // namespace
}  // namespace ml::desktop
