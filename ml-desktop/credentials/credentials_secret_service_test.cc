// Saved credentials and the Secret Service (Linux only; the test runs inside its
// own keyring session): a keyring reset, a locked keyring, no service at all, a
// protection key that does not open the device key, and the rewrite of a raw
// key, which waits for a protection key.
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
#include "ml-desktop/credentials/secret_service.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace ml::desktop {
namespace {

using nlohmann::json;
using testing::CredentialsTest;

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


TEST_F(CredentialsTest, ALockedKeyringIsReportedAndNothingChanges) {
  // A keyring of its own (locking this process's one would end the other tests),
  // driven through marrowlark-cli; the lock goes through another client.
  const std::string session = std::string(ML_SOURCE_DIR) + "/scripts/with-session.sh";
  const std::string script = R"sh(
    cli="$1"; dir="$XDG_DATA_HOME/local.marrowlark"
    "$cli" save_password '{"password": "secret"}' >/dev/null || exit 10
    sums() { sha256sum "$dir"/.device_key "$dir"/password.enc; }
    before=$(sums)
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/aliases/default']" >/dev/null || exit 11
    "$cli" load_password 2>&1
    echo '{"password": "new"}' | "$cli" save_password - 2>&1
    [ "$(sums)" = "$before" ] || exit 12
    rm "$dir"/.device_key "$dir"/password.enc
    echo '{"password": "new"}' | "$cli" save_password - 2>&1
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
  std::string cmd = "echo '{\"password\": \"x\"}' | DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp.path() +
                    "/no-bus XDG_DATA_HOME='" + data + "' " ML_CLI_PATH " save_password -";
  auto [status, output] = run_process(cmd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output.rfind("no secret service available: ", 0), 0u) << output;
  EXPECT_FALSE(exists(".device_key"));
  EXPECT_FALSE(exists("password.enc"));
}


}  // namespace
}  // namespace ml::desktop
