// Loading, creating and protecting the device key.
#include "ml-desktop/device_key.h"

#include <algorithm>
#include <array>

#include "crypto/aead.h"
#include "ml-desktop/data_dir.h"
#include "ml-desktop/secret_service.h"

namespace ml::desktop {
namespace {

// Magic and version open the protected form, so content without them is rejected before the Secret
// Service is asked.
constexpr std::array<uint8_t, 4> kMagic = {'M', 'L', 'D', 'K'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kHeaderLen = kMagic.size() + 1;
// With the 12-byte nonce and 16-byte tag this is 4 + 1 + 12 + 32 + 16 = 65, the only length
// unprotect_device_key accepts.
constexpr size_t kProtectedLen = kHeaderLen + NONCE_LEN + SecretKey::kSize + TAG_LEN;

// Returns the stored protection key, or creates and stores a random one. A lookup that fails
// returns its error instead, so an unreachable service never leads to storing a replacement.
Result<SecretKey, std::string> protection_key(Env& env) {
  ML_ASSIGN_OR_RETURN(auto stored, lookup_protection_key());
  if (stored) return std::move(*stored);
  SecretKey fresh;
  env.random_bytes(fresh.data(), fresh.size());
  ML_TRY(store_protection_key(fresh));
  return fresh;
}

SecretKey random_key(Env& env) {
  SecretKey key;
  env.random_bytes(key.data(), key.size());
  return key;
}

// Protects `key` and writes it as the whole device key file.
Result<bool, std::string> write_protected(Env& env, const std::string& path, const SecretKey& key) {
  // This may create the protection key on first use, so writing a key fails without touching the
  // file when the service cannot be reached.
  ML_ASSIGN_OR_RETURN(Bytes content, protect_device_key(env, key));
  auto written = env.write_file(path, content);
  if (!written) return written.error().to_string();
  return true;
}

}  // namespace

// The output is magic, version, nonce, then the seal output (ciphertext followed by tag). A new
// random nonce is drawn on each call, so protecting the same key twice gives different bytes.
Result<Bytes, std::string> protect_device_key(Env& env, const SecretKey& key) {
  ML_ASSIGN_OR_RETURN(SecretKey outer, protection_key(env));
  Nonce nonce;
  env.random_bytes(nonce.data(), nonce.size());
  Bytes out(kMagic.begin(), kMagic.end());
  out.push_back(kFormatVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  append(out, aes256gcm_seal(outer, nonce, key.view()));
  return out;
}

// Unlike protect_device_key, this only looks the protection key up and never creates one.
Result<std::optional<SecretKey>, std::string> unprotect_device_key(ByteView content) {
  std::optional<SecretKey> none;
  if (content.size() != kProtectedLen || !std::equal(kMagic.begin(), kMagic.end(), content.begin()) ||
      content[kMagic.size()] != kFormatVersion)
    return none;
  // No stored protection key, a failed open and a wrong plaintext length all give nothing rather
  // than an error. The caller then replaces the device key.
  ML_ASSIGN_OR_RETURN(auto outer, lookup_protection_key());
  if (!outer) return none;
  Nonce nonce;
  std::copy_n(content.begin() + kHeaderLen, NONCE_LEN, nonce.begin());
  // The rest after header and nonce is ciphertext || tag. Opening fails under any other protection
  // key, such as the one in another keyring.
  auto opened = aes256gcm_open(*outer, nonce, content.subspan(kHeaderLen + NONCE_LEN));
  if (!opened) return none;
  SecretBytes plain(std::move(*opened));
  if (plain.bytes().size() != SecretKey::kSize) return none;
  return std::optional<SecretKey>(SecretKey(plain.bytes().data()));
}

// Order matters: directory, then the raw-key check, then unprotect, and only then a new key. Each
// path returns only after a protected form has been written.
Result<SecretKey, std::string> load_or_create_device_key(Env& env) {
  auto dir = resolve_data_dir(env);
  // Neither XDG_DATA_HOME nor HOME is an absolute path.
  if (!dir) return std::string("unknown path");
  if (auto created = env.create_dir_all(*dir); !created) return created.error().to_string();
  const std::string path = *dir + "/" + DEVICE_KEY_FILE;

  if (env.file_exists(path)) {
    auto read = env.read_file(path);
    if (!read) return read.error().to_string();
    SecretBytes content(std::move(read).value());
    // A 32-byte file cannot be the 65-byte protected form, so size alone tells the raw key apart.
    // It is rewritten before use, and a failed rewrite returns the error instead of the key.
    if (content.bytes().size() == SecretKey::kSize) {
      SecretKey raw(content.bytes().data());
      ML_TRY(write_protected(env, path, raw));
      return raw;
    }
    // A service that cannot be asked is reported, not taken as "unusable
    // content": replacing the key then would lose every saved credential.
    ML_ASSIGN_OR_RETURN(auto key, unprotect_device_key(content.bytes()));
    if (key) return std::move(*key);
  }

  // Reached when there is no file or its content did not open. Overwriting it leaves credentials
  // sealed under the old key unreadable.
  SecretKey fresh = random_key(env);
  ML_TRY(write_protected(env, path, fresh));
  return fresh;
}

}  // namespace ml::desktop
