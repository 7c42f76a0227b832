// Saved credentials against a real Secret Service (the test runs inside its own
// keyring session): round trips, the exact failure texts of damaged files, and
// the life of the device key.
#include "ml-desktop/credentials/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "ml-desktop/commands/command_test_fixture.h"
#include "ml-desktop/commands/desktop_test_env.h"
#include "ml-desktop/credentials/device_key.h"
#include "ml-desktop/commands/dispatcher.h"
#include "ml-desktop/credentials/secret_service.h"
#include "testing/fault_env.h"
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
  // Every file of the data directory with its content.
  using Files = std::map<std::string, Bytes>;
  Files snapshot() {
    Files files;
    for (const auto& e : std::filesystem::directory_iterator(env.data_dir()))
      files[e.path().filename().string()] = read(e.path().filename().string());
    return files;
  }
  // As a keyring reset does: the item goes, through another client of the service.
  void clear_protection_key_in_keyring() {
    auto [status, output] =
        run_process("secret-tool clear application local.marrowlark purpose device-protection-key");
    ASSERT_EQ(status, 0) << output;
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

TEST_F(CredentialsTest, AKeyringResetChangesNothingUntilTheProtectionKeyComesBack) {
  ok("save_password", {{"password", "secret"}});
  ok("save_key", {{"key", {1, 2, 3}}});
  auto protection = lookup_protection_key();
  ASSERT_TRUE(protection.ok() && protection->key) << (protection.ok() ? "none stored" : protection.error());
  const Files before = snapshot();

  clear_protection_key_in_keyring();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"load_password", json::object()},
           {"load_key", json::object()},
           {"save_password", {{"password", "new"}}},
           {"save_key", {{"key", {9}}}}}) {
    EXPECT_EQ(fail(cmd, args), PROTECTION_KEY_MISSING) << cmd;
  }
  EXPECT_EQ(snapshot(), before);
  auto after = lookup_protection_key();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->key.has_value());  // nothing was created in the keyring either

  ASSERT_TRUE(store_protection_key(*protection->key).ok());  // the old keyring is back
  EXPECT_EQ(ok("load_password"), Json("secret"));
  EXPECT_EQ(ok("load_key"), Json({1, 2, 3}));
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

  // With no protection key in the keyring a load uses the raw key as it is and
  // creates nothing; a save may create the protection key to rewrite it.
  clear_protection_key_in_keyring();
  write(".device_key", as_chars(raw.view()));
  EXPECT_EQ(ok("load_password"), Json("from raw"));
  EXPECT_EQ(read(".device_key"), Bytes(raw.view().begin(), raw.view().end()));
  auto none = lookup_protection_key();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->key.has_value());
  EXPECT_EQ(ok("save_password", {{"password", "saved"}}), Json(nullptr));
  EXPECT_TRUE(is_protected(read(".device_key")));
  EXPECT_EQ(ok("load_password"), Json("saved"));
}

TEST_F(CredentialsTest, AProtectedDeviceKeyOpensOnlyWithThisKeyringsProtectionKey) {
  ok("save_password", {{"password", "secret"}});
  auto protection = lookup_protection_key();
  ASSERT_TRUE(protection.ok() && protection->key) << (protection.ok() ? "none stored" : protection.error());
  const Bytes device_key_file = read(".device_key");
  const Files before = snapshot();

  // As if the file had been copied to another user or computer.
  SecretKey other;
  env.random_bytes(other.data(), other.size());
  ASSERT_TRUE(store_protection_key(other).ok());
  auto opened = unprotect_device_key(device_key_file);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened.value().has_value());
  EXPECT_EQ(fail("load_password"), PROTECTION_KEY_WRONG);
  EXPECT_EQ(fail("save_password", {{"password", "other"}}), PROTECTION_KEY_WRONG);
  EXPECT_EQ(snapshot(), before);

  // Back with the right protection key, the original device key opens again.
  ASSERT_TRUE(store_protection_key(*protection->key).ok());
  auto reopened = unprotect_device_key(device_key_file);
  ASSERT_TRUE(reopened.ok() && reopened.value().has_value());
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

TEST_F(CredentialsTest, ALockedKeyringIsReportedAndNothingChanges) {
  // A keyring of its own (locking this process's one would end the other tests),
  // driven through marrowlark-cli; the lock goes through another client.
  const std::string session = (std::filesystem::path(ML_SOURCE_DIR) / "scripts" / "with-session.sh").string();
  const std::string script = R"sh(
    cli="$1"; dir="$XDG_DATA_HOME/local.marrowlark"
    "$cli" save_password '{"password": "secret"}' >/dev/null || exit 10
    sums() { sha256sum "$dir"/.device_key "$dir"/password.enc; }
    before=$(sums)
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/aliases/default']" >/dev/null || exit 11
    "$cli" load_password 2>&1
    "$cli" save_password '{"password": "new"}' 2>&1
    [ "$(sums)" = "$before" ] || exit 12
    rm "$dir"/.device_key "$dir"/password.enc
    "$cli" save_password '{"password": "new"}' 2>&1
    [ ! -e "$dir"/.device_key ] && [ ! -e "$dir"/password.enc ] || exit 13
  )sh";
  const std::string script_file = tmp.path() + "/locked.sh";
  ASSERT_TRUE(env.write_file(script_file, as_bytes(script)).ok());
  auto [status, output] = run_process("bash " + session + " bash " + script_file + " " ML_CLI_PATH);
  // The bus daemon may add a line of its own; the answers are the last three.
  EXPECT_NE(output.find(std::string(PROTECTION_KEY_LOCKED) + "\n" + PROTECTION_KEY_LOCKED + "\n" +
                        CANNOT_CREATE_LOCKED + "\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(status, 0) << output;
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
