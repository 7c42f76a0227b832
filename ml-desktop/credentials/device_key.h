// The device key: 32 random bytes that seal the saved credentials, kept in
// ".device_key" in the data directory, protected by the system: on Linux
// through the Secret Service, on Windows by the data protection API
// (CryptProtectData for the current user; the file holds its output).
//
// Protected form on Linux (65 bytes):
//   0   4  "MLDK"
//   4   1  format version (1)
//   5  12  nonce
//   17 48  AES-256-GCM seal of the device key under the protection key (ciphertext || tag)
//
// Protected form on Windows: CryptProtectData's output over the 32 key bytes
// (no entropy, no prompt), a blob of the system's own layout that starts with
//   0   4  version, 1 (little-endian)
//   4  16  the data protection provider's GUID (Windows' own; Wine writes another)
//
// An existing ".device_key" is never replaced by another key: every credential
// saved under it would be lost for good, even once the keyring that protects it
// comes back. When it cannot be opened, loads and saves fail and say why.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/secret_key.h"
#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* DEVICE_KEY_FILE = ".device_key";

// Failure texts, besides "unknown path", the system error texts and the
// Secret Service's own ("no secret service available: …").
inline constexpr const char* DEVICE_KEY_MISSING = ".device_key is missing";
inline constexpr const char* DEVICE_KEY_CORRUPTED = ".device_key is corrupted";
// Windows: a file in the Linux form ("MLDK"), copied over with the data folder;
// only the keyring of that Linux session opens it.
inline constexpr const char* DEVICE_KEY_OTHER_SYSTEM = "cannot open .device_key: it was made on another system";
// Windows: the data protection API's refusal, followed by the system's text
// for it ("… (os error N)").
inline constexpr const char* CANNOT_OPEN_PREFIX = "cannot open .device_key: ";
inline constexpr const char* CANNOT_CREATE_PREFIX = "cannot create .device_key: ";
// Linux: the keyring's states.
inline constexpr const char* PROTECTION_KEY_LOCKED = "cannot open .device_key: the keyring is locked";
inline constexpr const char* PROTECTION_KEY_MISSING =
    "cannot open .device_key: its protection key is missing from the keyring";
inline constexpr const char* PROTECTION_KEY_WRONG =
    "cannot open .device_key: the keyring's protection key does not open it";
inline constexpr const char* CANNOT_CREATE_LOCKED = "cannot create .device_key: the keyring is locked";

// The device key for reading saved credentials. Creates nothing, neither the
// file nor anything in the keyring. A file of exactly 32 bytes is an
// unprotected key: it is used, and rewritten protected when the keyring holds
// a protection key.
Result<SecretKey, std::string> load_device_key(Env& env);

// The device key for saving credentials: the existing one as load_device_key
// gives it (an unprotected key may get a new protection key for its rewrite),
// or, only when there is no ".device_key", a new key written protected, with a
// new protection key when the keyring holds none.
Result<SecretKey, std::string> load_or_create_device_key(Env& env);

// The system's part, used by the two above (device_key.cc). The key in the
// existing file at `path`; the only write allowed is the rewrite of an
// unprotected key in protected form, and `may_create_protection` lets that
// rewrite create what the protection needs (a keyring item on Linux).
Result<SecretKey, std::string> open_device_key_file(Env& env, const std::string& path, bool may_create_protection);
// A new key written protected as the file at `path`, which does not exist.
Result<SecretKey, std::string> create_device_key_file(Env& env, const std::string& path);

#ifndef _WIN32
// The protected form of `key` under `protection`.
Bytes protect_device_key(Env& env, const SecretKey& protection, const SecretKey& key);

// The key inside a protected form; nothing when the content is not one the
// keyring's protection key opens (or the keyring holds none it can give).
// Fails only when the service cannot be asked.
Result<std::optional<SecretKey>, std::string> unprotect_device_key(ByteView content);
#endif

}  // namespace ml::desktop
