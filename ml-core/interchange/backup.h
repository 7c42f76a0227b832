// Encrypted backup text: "ML-ENCRYPTED:" + Base64(salt(32) || nonce(12) ||
// ChaCha20-Poly1305(document) || tag(16)), key = Argon2id(m=65536 KiB, t=3, p=1).
// The reader also takes the "ML-ENCRYPTED:2:{owner}:{header}:{body}" form and bare bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/secret_key.h"
#include "platform/env.h"

namespace ml {

inline constexpr uint32_t BACKUP_MEMORY_KIB = 65536;
inline constexpr uint32_t BACKUP_ITERATIONS = 3;
inline constexpr uint32_t BACKUP_PARALLELISM = 1;

// Seals an export document into the version-1 text.
EResult<std::string> seal_backup_text(std::string_view document, ByteView passphrase, Env& env);

// Finds the Base64 body of a backup text in any accepted form and decodes it to
// the blob (at least 60 bytes). Pure and cheap: everything open_backup_text
// checks before it derives a key.
EResult<Bytes> parse_backup_blob(std::string_view text);

// Opens a backup text in any accepted form and returns the document text.
// ImportFormat details: "formato v2 malformato", "base64: {…}", "blob troppo corto",
// "password errata o file corrotto", "payload non UTF-8"; KeyDerivation.
EResult<std::string> open_backup_text(std::string_view text, ByteView passphrase);
// The same, the document kept in bytes that are wiped when dropped, and no
// copy of it made: the blob is freed on return.
EResult<SecretBytes> open_backup(std::string_view text, ByteView passphrase);

}  // namespace ml
