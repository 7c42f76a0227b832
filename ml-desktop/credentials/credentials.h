// Saved credentials: a password (text) and a key (bytes), each in a file of the
// data directory as one line of Base64 of nonce(12) || AES-256-GCM ct || tag(16)
// under the device key. They need no open database and take no lock. A save
// replaces its file atomically and durably; a load or delete creates nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secret_key.h"
#include "ml-desktop/commands/answer.h"
#include "platform/env.h"

namespace ml::desktop {

inline constexpr const char* PASSWORD_FILE = "password.enc";
inline constexpr const char* KEY_FILE = "key.enc";

// The fixed text reported after "encrypt: " / "decrypt: "; it never says why.
inline constexpr const char* CIPHER_FAILURE = "aead::Error";

// The credential text of `plaintext` under `device_key`, with a fresh nonce.
CmdResult<Text> seal_credential(Env& env, const SecretKey& device_key, ByteView plaintext);

// Each answers null, the loaded value (or null when nothing is saved), or a message.
Answer save_password(Env& env, ByteView password_utf8);
Answer load_password(Env& env);
Answer delete_password(Env& env);
Answer save_key(Env& env, ByteView key);
Answer load_key(Env& env);
Answer delete_key(Env& env);

}  // namespace ml::desktop
