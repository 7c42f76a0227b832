// The device key on Linux: protected by a key of the Secret Service (the
// "MLDK" form of device_key.h).
#include "ml-desktop/credentials/device_key.h"

#include <algorithm>
#include <array>

#include "crypto/aead.h"
#include "ml-desktop/commands/answer.h"
#include "ml-desktop/credentials/secret_service.h"

namespace ml::desktop {
namespace {

// The four bytes that open the Linux protected form; is_protected_form also requires the version
// byte after them.
constexpr std::array<uint8_t, 4> kMagic = {'M', 'L', 'D', 'K'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kHeaderLen = kMagic.size() + 1;
// 5 header bytes + NONCE_LEN + 32 key bytes + TAG_LEN, which is 65 for the 12-byte nonce and
// 48-byte seal of device_key.h.
constexpr size_t kProtectedLen = kHeaderLen + NONCE_LEN + SecretKey::kSize + TAG_LEN;

SecretKey random_key(Env& env) {
  SecretKey key;
  env.random_bytes(key.data(), key.size());
  return key;
}

// Because the length must match exactly, a 32-byte raw key never passes as the protected form, and
// neither does a longer or shorter file.
bool is_protected_form(ByteView content) {
  return content.size() == kProtectedLen && std::equal(kMagic.begin(), kMagic.end(), content.begin()) &&
         content[kMagic.size()] == kFormatVersion;
}

std::optional<SecretKey> open_protected(const SecretKey& protection, ByteView content) {
  Nonce nonce;
  // The nonce follows the header directly, and everything after it is the ciphertext with its tag.
  std::copy_n(content.begin() + kHeaderLen, NONCE_LEN, nonce.begin());
  auto opened = aes256gcm_open(protection, nonce, content.subspan(kHeaderLen + NONCE_LEN));
  if (!opened) return std::nullopt;
  SecretBytes plain(std::move(*opened));
  // A seal that opens but holds anything but 32 bytes counts as not opened.
  if (plain.bytes().size() != SecretKey::kSize) return std::nullopt;
  return SecretKey(plain.bytes().data());
}

// Writes `key` protected as the whole device key file, atomically and durably.
Result<bool, std::string> write_protected(Env& env, const std::string& path, const SecretKey& protection,
                                          const SecretKey& key) {
  auto written = replace_file_durably(env, path, protect_device_key(env, protection, key));
  if (!written) return written.error().to_string();
  return true;
}

}  // namespace

// The only write is the rewrite of an unprotected key in protected form;
// `may_create_protection` lets that rewrite store a new protection key when the
// keyring holds none.
Result<SecretKey, std::string> open_device_key_file(Env& env, const std::string& path, bool may_create_protection) {
  auto read = env.read_file(path);
  if (!read) return read.error().to_string();
  SecretBytes content(std::move(read).value());

  // The raw-key case comes first: a 32-byte file can never be the 65-byte protected form.
  if (content.bytes().size() == SecretKey::kSize) {
    SecretKey raw(content.bytes().data());
    ML_ASSIGN_OR_RETURN(StoredProtectionKey stored, lookup_protection_key());
    // A new protection key is made only when the caller allows it and the keyring holds neither a
    // readable nor a locked item.
    if (!stored.key && !stored.locked && may_create_protection) {
      SecretKey fresh = random_key(env);
      ML_TRY(store_protection_key(fresh));
      stored.key = std::move(fresh);
    }
    // Without a protection key the raw key stays as it is: it still works.
    if (stored.key) ML_TRY(write_protected(env, path, *stored.key, raw));
    return raw;
  }

  if (!is_protected_form(content.bytes())) return std::string(DEVICE_KEY_CORRUPTED);
  ML_ASSIGN_OR_RETURN(StoredProtectionKey stored, lookup_protection_key());
  // A locked item is reported apart from a missing one, so the message tells which.
  if (!stored.key) return std::string(stored.locked ? PROTECTION_KEY_LOCKED : PROTECTION_KEY_MISSING);
  auto key = open_protected(*stored.key, content.bytes());
  if (!key) return std::string(PROTECTION_KEY_WRONG);
  return std::move(*key);
}

// Each call draws a fresh nonce, so protecting the same key twice gives different bytes.
Bytes protect_device_key(Env& env, const SecretKey& protection, const SecretKey& key) {
  Nonce nonce;
  env.random_bytes(nonce.data(), nonce.size());
  Bytes out(kMagic.begin(), kMagic.end());
  out.push_back(kFormatVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  append(out, aes256gcm_seal(protection, nonce, key.view()));
  return out;
}

Result<std::optional<SecretKey>, std::string> unprotect_device_key(ByteView content) {
  // Content that is not the form, or no readable protection key, gives an empty result rather than
  // an error; only a failed lookup is an error.
  if (!is_protected_form(content)) return std::optional<SecretKey>();
  ML_ASSIGN_OR_RETURN(StoredProtectionKey stored, lookup_protection_key());
  if (!stored.key) return std::optional<SecretKey>();
  return open_protected(*stored.key, content);
}

Result<SecretKey, std::string> create_device_key_file(Env& env, const std::string& path) {
  ML_ASSIGN_OR_RETURN(StoredProtectionKey stored, lookup_protection_key());
  if (stored.locked && !stored.key) return std::string(CANNOT_CREATE_LOCKED);
  if (!stored.key) {
    SecretKey fresh = random_key(env);
    auto kept = store_protection_key(fresh);
    // A locked default collection gives the same message as a locked item found by the lookup.
    if (!kept) return kept.error() == KEYRING_LOCKED ? std::string(CANNOT_CREATE_LOCKED) : kept.error();
    stored.key = std::move(fresh);
  }
  // The protection key is already stored here, so if the folder or the write fails, the next call
  // finds that key and reuses it.
  if (auto created = env.create_dir_all(parent_dir(path)); !created) return created.error().to_string();
  SecretKey device_key = random_key(env);
  ML_TRY(write_protected(env, path, *stored.key, device_key));
  return device_key;
}

}  // namespace ml::desktop
