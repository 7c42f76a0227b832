// The credential files of docs/formats.md (password.enc, key.enc and
// .device_key as written on Linux), made by the real save commands from fixed
// inputs and compared with the document's example blocks; ML_UPDATE_DOCS=1
// rewrites them. The engine's formats are checked by
// ml-core/interchange/formats_doc_test.cc.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/base64.h"
#include "crypto/aead.h"
#include "platform/env.h"
#include "testing/doc_examples.h"
#include "testing/temp_dir.h"

#include "ml-desktop/credentials/credentials.h"
#include "ml-desktop/credentials/device_key.h"
#ifndef _WIN32
#include "ml-desktop/credentials/secret_service.h"
#endif

namespace ml::desktop {
namespace {

using ml::testing::MarkedDump;

// The fixed Env of the examples, with the data folder in a test directory.
class ExampleEnv final : public EnvWrapper {
 public:
  ExampleEnv(Env& target, std::string data_home) : EnvWrapper(target), data_home_(std::move(data_home)) {}
  std::optional<std::string> get_env(const std::string& name) override {
    if (name == "XDG_DATA_HOME") return data_home_;
    return EnvWrapper::get_env(name);
  }

 private:
  std::string data_home_;
};

// The answer's value, or its message marked as one.
Json value_of(const Answer& answer) { return answer.ok() ? answer.value() : Json("message: " + answer.error()); }

std::string credential_example(const std::string& text, const std::string& what) {
  auto blob = base64_decode_canonical(text);
  if (!blob.ok()) return "not Base64: " + text;
  return "text, one line without a line feed:\n" + ml::testing::wrapped(text) + "\nBase64-decoded:\n" +
         MarkedDump(*blob)
             .field(NONCE_LEN, "nonce")
             .field(blob->size() - NONCE_LEN - TAG_LEN, "ciphertext of the " + what + " (AES-256-GCM)")
             .field(TAG_LEN, "tag")
             .str();
}

TEST(CredentialTextsDocTest, TheDocumentShowsWhatTheSaveCommandsWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "the document shows the files as written on Linux, whose .device_key the Secret Service "
                  "protects; on Windows it is the system's own blob (device_key_win32_test.cc)";
#else
  ml::testing::TempDir dir;
  ml::testing::DocExampleEnv fixed;
  ExampleEnv env(fixed, dir.path());
  const std::string data = dir.path() + "/local.marrowlark/";

  // A keyring that already holds a protection key (20 21 … 3f): the first save
  // then draws the device key (a0 a1 … bf) and writes it protected.
  uint8_t protection[32];
  for (int i = 0; i < 32; ++i) protection[i] = uint8_t(0x20 + i);
  ASSERT_TRUE(store_protection_key(SecretKey(protection)).ok());

  const std::string password = "correct horse";
  const Bytes key = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ASSERT_EQ(value_of(save_password(env, as_bytes(password))), Json(nullptr));
  ASSERT_EQ(value_of(save_key(env, key)), Json(nullptr));
  // What was written is what the loaders read.
  EXPECT_EQ(value_of(load_password(env)), Json(password));
  EXPECT_EQ(value_of(load_key(env)), Json::array({1, 2, 3, 4, 5, 6, 7, 8}));

  auto read = [&](const char* name) {
    auto bytes = env.read_file(data + name);
    EXPECT_TRUE(bytes.ok()) << name;
    return bytes.ok() ? std::move(bytes).value() : Bytes();
  };
  const Bytes device_key = read(DEVICE_KEY_FILE);
  ASSERT_EQ(device_key.size(), 65u);
  const std::string examples_device_key = MarkedDump(device_key)
                                              .field(4, "magic \"MLDK\"")
                                              .field(1, "format version " + std::to_string(device_key[4]))
                                              .field(NONCE_LEN, "nonce")
                                              .field(32, "ciphertext of the device key (AES-256-GCM)")
                                              .field(TAG_LEN, "tag")
                                              .str();
  const Bytes password_file = read(PASSWORD_FILE);
  const Bytes key_file = read(KEY_FILE);
  const std::map<std::string, std::string> examples = {
      {"password-enc", credential_example(std::string(as_chars(password_file)), "password's UTF-8 bytes")},
      {"key-enc", credential_example(std::string(as_chars(key_file)), "key bytes")},
      {"device-key", examples_device_key},
  };
  for (const std::string& problem : ml::testing::check_doc_examples("docs/formats.md", examples))
    ADD_FAILURE() << problem;
#endif
}

}  // namespace
}  // namespace ml::desktop
