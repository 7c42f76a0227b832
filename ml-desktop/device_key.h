// The device key: 32 random bytes that seal the saved credentials, kept in
// ".device_key" in the data directory, protected through the Secret Service.
//
// Protected form (65 bytes):
//   0   4  "MLDK"
//   4   1  format version (1)
//   5  12  nonce
//   17 48  AES-256-GCM seal of the device key under the protection key (ciphertext || tag)
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/secret_key.h"
#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* DEVICE_KEY_FILE = ".device_key";

// The device key of this data directory, created on first use. A file of exactly
// 32 bytes is an unprotected key: it is used and rewritten protected at once.
// Content that cannot be unprotected is replaced by a new key, which makes the
// credentials saved under the old one unreadable. Never writes a key in the clear.
Result<SecretKey, std::string> load_or_create_device_key(Env& env);

// The protected form of `key`; creates the protection key in the Secret Service
// when it has none yet.
Result<Bytes, std::string> protect_device_key(Env& env, const SecretKey& key);

// The key inside a protected form; nothing when the content is not one this
// service can open. Fails only when the service cannot be asked.
Result<std::optional<SecretKey>, std::string> unprotect_device_key(ByteView content);

}  // namespace ml::desktop
