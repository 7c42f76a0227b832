// The desktop's Secret Service (GNOME Keyring, KWallet, …), reached through
// libsecret. It keeps the one secret the device key is protected with, in the
// user's default collection, so that a copied ".device_key" is useless to
// another user or on another computer.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "crypto/secret_key.h"

namespace ml::desktop {

// Prefix of every failure to reach or use the service.
inline constexpr const char* NO_SECRET_SERVICE = "no secret service available: ";

// The stored protection key; nothing when the collection holds none (or holds a
// value that is not a 32-byte key).
Result<std::optional<SecretKey>, std::string> lookup_protection_key();

// Creates or replaces the stored protection key.
Result<bool, std::string> store_protection_key(const SecretKey& key);

}  // namespace ml::desktop
