// The system's secret store. It keeps the one secret the device key is
// protected with, so that a copied ".device_key" is useless to another user or
// on another computer. On Linux this is the desktop's Secret Service (GNOME
// Keyring, KWallet, …) through libsecret, in the user's default collection
// (secret_service_libsecret.cc); another system's store sits beside it behind
// these functions.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "crypto/secret_key.h"

namespace ml::desktop {

// Prefix of every failure to reach or use the service.
inline constexpr const char* NO_SECRET_SERVICE = "no secret service available: ";

// What the service holds for the device key.
struct StoredProtectionKey {
  // The key; nothing when no unlocked item holds a 32-byte value.
  std::optional<SecretKey> key;
  // An item exists but is locked (its keyring is locked), so it cannot be read.
  bool locked = false;
};

// Looks the protection key up without unlocking anything and without prompting.
Result<StoredProtectionKey, std::string> lookup_protection_key();

// Creates or replaces the stored protection key in the default collection.
// Fails with KEYRING_LOCKED, without prompting, when that collection is locked.
Result<bool, std::string> store_protection_key(const SecretKey& key);

inline constexpr const char* KEYRING_LOCKED = "the keyring is locked";

}  // namespace ml::desktop
