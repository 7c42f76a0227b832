// libsecret binding for the device protection key. The item is found by its
// attributes, labelled so that a user browsing the keyring knows what it is,
// and stored as binary so the key bytes never pass through a text form.
#include "ml-desktop/secret_service.h"

#include <libsecret/secret.h>

#include <memory>

namespace ml::desktop {
namespace {

// The label is shown to a user browsing the keyring. The item is found only by the two attribute
// values below.
constexpr const char* kLabel = "marrowlark device protection key";
constexpr const char* kApplication = "local.marrowlark";
constexpr const char* kPurpose = "device-protection-key";

// The entry with a null name ends the attribute list. Lookup and store pass the same two
// attributes, so a store replaces the item a lookup finds.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "local.marrowlark.DeviceProtectionKey",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// These deleters let unique_ptr release GLib errors and libsecret values on every return path.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;  // libsecret wipes the value's memory

// A null error or message still gives the NO_SECRET_SERVICE prefix, followed by "unknown error".
std::string failure(const GError* error) {
  return std::string(NO_SECRET_SERVICE) + (error && error->message ? error->message : "unknown error");
}

}  // namespace

// An error (service unreachable, for instance) is a failure. No matching item is an empty
// optional, not a failure.
Result<std::optional<SecretKey>, std::string> lookup_protection_key() {
  GError* raw_error = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw_error, "application", kApplication,
                                                    "purpose", kPurpose, nullptr));
  ErrorPtr error(raw_error);
  if (error) return failure(error.get());
  if (!value) return std::optional<SecretKey>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // A stored value of the wrong length counts as no key. protection_key then stores a fresh key in
  // its place.
  if (length != SecretKey::kSize) return std::optional<SecretKey>();
  return std::optional<SecretKey>(SecretKey(reinterpret_cast<const uint8_t*>(bytes)));
}

Result<bool, std::string> store_protection_key(const SecretKey& key) {
  // The key bytes go in as binary with a generic content type, never through a text encoding.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), gssize(key.size()),
                                  "application/octet-stream"));
  GError* raw_error = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr,
                                                  &raw_error, "application", kApplication, "purpose", kPurpose,
                                                  nullptr);
  ErrorPtr error(raw_error);
  // Failure is reported when the call returns false or sets an error, whichever happens.
  if (!ok || error) return failure(error.get());
  return true;
}

}  // namespace ml::desktop
