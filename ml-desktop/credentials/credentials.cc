// Saving, loading and deleting the credential files. The order of the checks is
// what callers observe (e.g. a corrupted file is reported before the device key
// is even looked at), so each operation follows it step by step.
#include "ml-desktop/credentials/credentials.h"

#include <algorithm>

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/aead.h"
#include "ml-desktop/credentials/data_dir.h"
#include "ml-desktop/credentials/device_key.h"

namespace ml::desktop {
namespace {

constexpr const char* kUnknownPath = "unknown path";

CmdResult<Text> credential_path(Env& env, const char* file) {
  auto dir = resolve_data_dir(env);
  if (!dir) return std::string(kUnknownPath);
  return Text{*dir + "/" + file};
}

Answer save(Env& env, const char* file, ByteView plaintext) {
  ML_ASSIGN_OR_RETURN(SecretKey device_key, load_or_create_device_key(env));
  ML_ASSIGN_OR_RETURN(Text text, seal_credential(env, device_key, plaintext));
  auto dir = resolve_data_dir(env);
  if (!dir) return std::string(kUnknownPath);
  if (auto created = env.create_dir_all(*dir); !created) return created.error().to_string();
  // Replaced whole or not at all: a full disk or a crash keeps the old file.
  if (auto written = replace_file_durably(env, *dir + "/" + file, as_bytes(text.str)); !written)
    return written.error().to_string();
  return Json(nullptr);
}

// The decrypted content of a credential file, or nothing when it does not exist.
CmdResult<std::optional<SecretBytes>> load(Env& env, const char* file) {
  ML_ASSIGN_OR_RETURN(Text path, credential_path(env, file));
  if (!env.file_exists(path.str)) return std::optional<SecretBytes>();
  auto read = env.read_file(path.str);
  if (!read) return read.error().to_string();
  const Bytes& raw = read.value();
  if (!is_valid_utf8(raw)) return std::string("stream did not contain valid UTF-8");
  auto decoded = base64_decode_canonical(trim_unicode_whitespace(as_chars(raw)));
  if (!decoded) return "decode: " + decoded.error();
  const Bytes& blob = decoded.value();
  if (blob.size() <= NONCE_LEN) return std::string(file) + " is corrupted";

  ML_ASSIGN_OR_RETURN(SecretKey device_key, load_device_key(env));
  Nonce nonce;
  std::copy_n(blob.begin(), NONCE_LEN, nonce.begin());
  ByteView rest = ByteView(blob).subspan(NONCE_LEN);
  std::optional<Bytes> plain;
  if (rest.size() >= TAG_LEN) plain = aes256gcm_open(device_key, nonce, rest);
  if (!plain) return std::string("decrypt: ") + CIPHER_FAILURE;
  return std::optional<SecretBytes>(SecretBytes(std::move(*plain)));
}

Answer remove(Env& env, const char* file) {
  ML_ASSIGN_OR_RETURN(Text path, credential_path(env, file));
  if (env.file_exists(path.str)) {
    if (auto removed = remove_file_durably(env, path.str); !removed) return removed.error().to_string();
  }
  return Json(nullptr);
}

}  // namespace

CmdResult<Text> seal_credential(Env& env, const SecretKey& device_key, ByteView plaintext) {
  Nonce nonce;
  env.random_bytes(nonce.data(), nonce.size());
  // AES-GCM cannot fail for these sizes, so "encrypt: " + CIPHER_FAILURE is
  // never produced here; the message exists for ciphers that can.
  Bytes blob(nonce.begin(), nonce.end());
  append(blob, aes256gcm_seal(device_key, nonce, plaintext));
  return Text{base64_encode(blob)};
}

Answer save_password(Env& env, ByteView password_utf8) { return save(env, PASSWORD_FILE, password_utf8); }
Answer save_key(Env& env, ByteView key) { return save(env, KEY_FILE, key); }
Answer delete_password(Env& env) { return remove(env, PASSWORD_FILE); }
Answer delete_key(Env& env) { return remove(env, KEY_FILE); }

Answer load_password(Env& env) {
  ML_ASSIGN_OR_RETURN(auto plain, load(env, PASSWORD_FILE));
  if (!plain) return Json(nullptr);
  if (auto why = utf8_error_text(plain->bytes())) return *why;
  return Json(std::string(as_chars(plain->bytes())));
}

Answer load_key(Env& env) {
  ML_ASSIGN_OR_RETURN(auto plain, load(env, KEY_FILE));
  if (!plain) return Json(nullptr);
  Json out = Json::array();
  for (uint8_t b : plain->bytes()) out.push_back(b);
  return out;
}

}  // namespace ml::desktop
