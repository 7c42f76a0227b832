// Encrypted backup text: sealing an export document under a passphrase and
// opening it again.
//
// Version-1 text (what this code writes), one line of ASCII:
//   "ML-ENCRYPTED:" Base64(blob)          standard alphabet, "=" padding, no line breaks
// Blob:
//   0   32  salt, fresh for every backup
//   32  12  nonce, fresh for every backup
//   44  n   ChaCha20-Poly1305 ciphertext of the document (n = document length), no associated data
//   44+n 16 tag
// Key: Argon2id v0x13, 65536 KiB, 3 passes, 1 lane, over the passphrase bytes
// exactly as given, with the blob's salt. The smallest blob is 60 bytes.
//
// The reader also takes the interface's file form
//   "ML-ENCRYPTED:2:" owner ":" header ":" body
// (owner and header are not examined) and a bare body without any marker.
#include "interchange/backup.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/secret_key.h"

namespace ml {

namespace {

constexpr std::string_view kMarker = "ML-ENCRYPTED:";
constexpr std::string_view kMarkerV2 = "ML-ENCRYPTED:2:";
constexpr size_t kSaltLen = 32;
constexpr size_t kMinBlobLen = kSaltLen + NONCE_LEN + TAG_LEN;

EngineError backup_error(std::string detail) { return EngineError::import_format(std::move(detail)); }

EResult<SecretKey> backup_key(ByteView passphrase, ByteView salt) {
  auto key = argon2id(passphrase, salt, BACKUP_MEMORY_KIB, BACKUP_ITERATIONS, BACKUP_PARALLELISM);
  if (!key.ok()) return EngineError::key_derivation();
  return key;
}

}  // namespace

EResult<std::string> seal_backup_text(std::string_view document, ByteView passphrase, Env& env) {
  Bytes blob(kSaltLen + NONCE_LEN);
  env.random_bytes(blob.data(), kSaltLen);
  ML_ASSIGN_OR_RETURN(SecretKey key, backup_key(passphrase, ByteView(blob).first(kSaltLen)));
  Nonce nonce;
  env.random_bytes(nonce.data(), nonce.size());
  std::copy(nonce.begin(), nonce.end(), blob.begin() + kSaltLen);
  append(blob, seal_detached(key, nonce, as_bytes(document)));
  return std::string(kMarker) + base64_encode(blob);
}

EResult<Bytes> parse_backup_blob(std::string_view text) {
  // Texts reach us from files and the interface as UTF-8; anything else cannot
  // hold a Base64 body and would defeat the Unicode-aware trimming below.
  if (!is_valid_utf8(as_bytes(text))) return backup_error("base64: backup text is not valid UTF-8");
  text = trim_unicode_whitespace(text);

  std::string_view body;
  if (text.starts_with(kMarkerV2)) {
    const std::string_view rest = text.substr(kMarkerV2.size());
    const size_t first = rest.find(':');
    const size_t second = first == std::string_view::npos ? first : rest.find(':', first + 1);
    if (second == std::string_view::npos) return backup_error("formato v2 malformato");
    body = rest.substr(second + 1);
  } else if (text.starts_with(kMarker)) {
    body = trim_unicode_whitespace(text.substr(kMarker.size()));
  } else {
    body = text;
  }

  auto blob = base64_decode_canonical(body);
  if (!blob.ok()) return backup_error("base64: " + blob.error());
  if (blob->size() < kMinBlobLen) return backup_error("blob troppo corto");
  return std::move(blob).value();
}

EResult<SecretBytes> open_backup(std::string_view text, ByteView passphrase) {
  ML_ASSIGN_OR_RETURN(Bytes blob, parse_backup_blob(text));
  const ByteView view(blob);
  ML_ASSIGN_OR_RETURN(SecretKey key, backup_key(passphrase, view.first(kSaltLen)));
  Nonce nonce;
  std::copy_n(view.begin() + kSaltLen, NONCE_LEN, nonce.begin());
  auto opened = open_detached(key, nonce, view.subspan(kSaltLen + NONCE_LEN));
  key.wipe();
  if (!opened) return backup_error("password errata o file corrotto");
  SecretBytes plaintext(std::move(*opened));
  if (!is_valid_utf8(plaintext.bytes())) return backup_error("payload non UTF-8");
  return plaintext;
}

EResult<std::string> open_backup_text(std::string_view text, ByteView passphrase) {
  ML_ASSIGN_OR_RETURN(SecretBytes plaintext, open_backup(text, passphrase));
  // The caller owns the document from here on.
  return std::string(as_chars(plaintext.bytes()));
}

}  // namespace ml
