// The device key on Windows: protected for the current user by the data
// protection API. The file holds CryptProtectData's output over the 32 key
// bytes, made without entropy and without any prompt, so that only this user
// on this computer (or the user's roaming profile) opens it again.
#include <windows.h>
// windows.h first: dpapi.h needs its types.
#include <dpapi.h>

#include <algorithm>
#include <array>

#include "crypto/wipe.h"
#include "ml-desktop/commands/answer.h"
#include "ml-desktop/credentials/device_key.h"

namespace ml::desktop {
namespace {

// What every blob of the data protection API starts with (see device_key.h):
// its version, 1, then a provider GUID. Only the version is checked: the GUID
// is Windows' {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}, but Wine writes its own.
constexpr std::array<uint8_t, 4> kBlobVersion = {0x01, 0x00, 0x00, 0x00};
constexpr size_t kBlobHeaderLen = 20;
// The start of the Linux form (see device_key.h).
constexpr std::array<uint8_t, 4> kLinuxMagic = {'M', 'L', 'D', 'K'};

// A buffer the API allocated for its output; freed with LocalFree, wiped first
// when it holds a secret.
class LocalBlob {
 public:
  explicit LocalBlob(bool secret) : secret_(secret) {}
  ~LocalBlob() {
    if (blob.pbData == nullptr) return;
    if (secret_) secure_wipe(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ByteView view() const { return ByteView(blob.pbData, blob.cbData); }

  DATA_BLOB blob{0, nullptr};

 private:
  bool secret_;
};

std::string system_error_text() { return IoError::from_os(int(::GetLastError())).to_string(); }

// The protected form of `key`, or the system's reason for refusing.
Result<Bytes, std::string> protect(const SecretKey& key) {
  DATA_BLOB in{DWORD(key.size()), const_cast<BYTE*>(key.data())};
  LocalBlob out(/*secret=*/false);
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return system_error_text();
  ByteView v = out.view();
  return Bytes(v.begin(), v.end());
}

// Writes `key` protected as the whole device key file, atomically and durably.
Result<bool, std::string> write_protected(Env& env, const std::string& path, const SecretKey& key,
                                          const char* failure_prefix) {
  auto content = protect(key);
  if (!content) return failure_prefix + content.error();
  auto written = replace_file_durably(env, path, content.value());
  if (!written) return written.error().to_string();
  return true;
}

}  // namespace

// The protection needs nothing created: the user's own keys are the system's.
Result<SecretKey, std::string> open_device_key_file(Env& env, const std::string& path, bool) {
  auto read = env.read_file(path);
  if (!read) return read.error().to_string();
  SecretBytes content(std::move(read).value());
  const ByteView bytes = content.bytes();

  if (bytes.size() == SecretKey::kSize) {
    SecretKey raw(bytes.data());
    ML_TRY(write_protected(env, path, raw, CANNOT_OPEN_PREFIX));
    return raw;
  }

  if (bytes.size() > kLinuxMagic.size() && std::equal(kLinuxMagic.begin(), kLinuxMagic.end(), bytes.begin()))
    return std::string(DEVICE_KEY_OTHER_SYSTEM);
  // Anything else but the API's own blob is damage, not a question for the system.
  if (bytes.size() <= kBlobHeaderLen || !std::equal(kBlobVersion.begin(), kBlobVersion.end(), bytes.begin()))
    return std::string(DEVICE_KEY_CORRUPTED);
  DATA_BLOB in{DWORD(bytes.size()), const_cast<BYTE*>(bytes.data())};
  LocalBlob plain(/*secret=*/true);
  // Another user's or computer's blob, or a damaged one, is refused here.
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain.blob))
    return CANNOT_OPEN_PREFIX + system_error_text();
  if (plain.view().size() != SecretKey::kSize) return std::string(DEVICE_KEY_CORRUPTED);
  return SecretKey(plain.view().data());
}

Result<SecretKey, std::string> create_device_key_file(Env& env, const std::string& path) {
  if (auto created = env.create_dir_all(parent_dir(path)); !created) return created.error().to_string();
  SecretKey device_key;
  env.random_bytes(device_key.data(), device_key.size());
  ML_TRY(write_protected(env, path, device_key, CANNOT_CREATE_PREFIX));
  return device_key;
}

}  // namespace ml::desktop
