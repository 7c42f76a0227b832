// The Windows device key: ".device_key" is exactly the data protection API's
// blob of the 32 key bytes, a damaged blob is refused with the system's reason
// and changes nothing, and the data folder is the roaming known folder.
#include <windows.h>
// windows.h first: dpapi.h needs its types.
#include <dpapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/base64.h"
#include "crypto/aead.h"
#include "ml-desktop/commands/command_test_fixture.h"
#include "ml-desktop/credentials/data_dir.h"
#include "ml-desktop/credentials/device_key.h"

namespace ml::desktop {
namespace {

class DeviceKeyWin32Test : public testing::CommandTest {
 protected:
  Bytes read(const std::string& name) {
    auto r = env.read_file(env.data_file(name));
    return r.ok() ? r.value() : Bytes();
  }
  void write(const std::string& name, ByteView content) {
    ASSERT_TRUE(env.write_file(env.data_file(name), content).ok());
  }
  std::map<std::string, Bytes> snapshot() {
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(env.data_dir()))
      files[e.path().filename().string()] = read(e.path().filename().string());
    return files;
  }
  // What the system itself makes of a blob, asked directly.
  static std::optional<Bytes> unprotect(const Bytes& blob) {
    DATA_BLOB in{DWORD(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{0, nullptr};
    if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return std::nullopt;
    Bytes plain(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    return plain;
  }
};

TEST_F(DeviceKeyWin32Test, TheFileIsTheSystemsBlobOfTheKeyThatSealsTheCredentials) {
  ASSERT_TRUE(ok("save_password", {{"password", "secret"}}).is_null());
  const Bytes file = read(".device_key");
  auto key = unprotect(file);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 32u);
  EXPECT_EQ(std::search(file.begin(), file.end(), key->begin(), key->end()), file.end());  // not in the clear

  // password.enc opens under exactly that key.
  auto text = env.read_file(env.data_file("password.enc"));
  ASSERT_TRUE(text.ok());
  auto blob = base64_decode_canonical(as_chars(text.value()));
  ASSERT_TRUE(blob.ok());
  Nonce nonce;
  std::copy_n(blob.value().begin(), NONCE_LEN, nonce.begin());
  auto plain = aes256gcm_open(SecretKey(key->data()), nonce, ByteView(blob.value()).subspan(NONCE_LEN));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(as_chars(*plain)), "secret");
  EXPECT_EQ(ok("load_password"), Json("secret"));

  // A raw key of 32 bytes is used and rewritten as the system's blob of itself.
  write(".device_key", ByteView(*key));
  EXPECT_EQ(ok("load_password"), Json("secret"));
  const Bytes rewritten = read(".device_key");
  EXPECT_NE(rewritten.size(), 32u);
  EXPECT_EQ(unprotect(rewritten), key);
}

TEST_F(DeviceKeyWin32Test, ADamagedBlobIsRefusedWithTheSystemsReasonAndNothingChanges) {
  ok("save_password", {{"password", "secret"}});
  const Bytes good = read(".device_key");
  ASSERT_GT(good.size(), 64u);
  const struct {
    const char* what;
    Bytes content;
    std::string message_start;
  } cases[] = {
      {"a flipped byte in the sealed part", [&] { Bytes b = good; b[b.size() - 30] ^= 1; return b; }(),
       CANNOT_OPEN_PREFIX},
      {"the last byte cut off", Bytes(good.begin(), good.end() - 1), CANNOT_OPEN_PREFIX},
      {"another header", [&] { Bytes b = good; b[0] = 2; return b; }(), DEVICE_KEY_CORRUPTED},
      {"a Linux device key", [] { Bytes b(65, 0x5a); std::copy_n("MLDK\x01", 5, b.begin()); return b; }(),
       DEVICE_KEY_OTHER_SYSTEM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(".device_key", c.content);
    const auto before = snapshot();
    for (const auto& [cmd, args] : {std::pair<const char*, Json>{"load_password", Json::object()},
                                    std::pair<const char*, Json>{"save_password", {{"password", "other"}}}}) {
      const std::string message = fail(cmd, args);
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      if (c.message_start == CANNOT_OPEN_PREFIX)  // the system's own text and code follow
        EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    }
    EXPECT_EQ(snapshot(), before);
  }
  write(".device_key", good);
  EXPECT_EQ(ok("load_password"), Json("secret"));
}

TEST_F(DeviceKeyWin32Test, TheDataFolderIsTheRoamingKnownFolder) {
  // The system's own record of the same folder, as every process gets it.
  const char* appdata = std::getenv("APPDATA");
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_TRUE(appdata != nullptr && local != nullptr);
  for (std::optional<std::string> xdg : {std::optional<std::string>(), std::optional<std::string>("relative\\dir"),
                                          std::optional<std::string>("")}) {
    env.set_var("XDG_DATA_HOME", xdg);
    EXPECT_EQ(resolve_data_dir(env), std::string(appdata) + "\\local.marrowlark");
    auto dirs = resolve_app_dirs(env);
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->data, std::string(appdata) + "\\local.marrowlark");
    EXPECT_EQ(dirs->webview, std::string(local) + "\\local.marrowlark\\webview");
  }
  // An absolute folder given the Linux way keeps installations apart.
  for (const char* xdg : {"C:\\data", "C:/data", "\\\\server\\share"}) {
    env.set_var("XDG_DATA_HOME", std::string(xdg));
    EXPECT_EQ(resolve_data_dir(env), std::string(xdg) + "/local.marrowlark");
  }
}

}  // namespace
}  // namespace ml::desktop
