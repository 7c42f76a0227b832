// libsecret binding for the device protection key. The item is found by its
// attributes, labelled so that a user browsing the keyring knows what it is,
// and stored as binary so the key bytes never pass through a text form.
#include "ml-desktop/credentials/secret_service.h"

#include <libsecret/secret.h>

#include <memory>

namespace ml::desktop {
namespace {

constexpr const char* kLabel = "marrowlark device protection key";
constexpr const char* kApplication = "local.marrowlark";
constexpr const char* kPurpose = "device-protection-key";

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

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;  // libsecret wipes the value's memory
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

std::string failure(const GError* error) {
  return std::string(NO_SECRET_SERVICE) + (error && error->message ? error->message : "unknown error");
}

}  // namespace

Result<StoredProtectionKey, std::string> lookup_protection_key() {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!service || error) return failure(error.get());
  TablePtr attributes(secret_attributes_build(schema(), "application", kApplication, "purpose", kPurpose, nullptr));
  // Locked items are listed but neither unlocked nor read: no prompt appears.
  ItemListPtr items(secret_service_search_sync(service.get(), schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr,
                                               &raw_error));
  error.reset(raw_error);
  if (error) return failure(error.get());

  StoredProtectionKey found;
  for (GList* it = items.get(); it != nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) {
      found.locked = true;
      continue;
    }
    raw_error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw_error)) {
      error.reset(raw_error);
      return failure(error.get());
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (length == SecretKey::kSize) {
      found.key = SecretKey(reinterpret_cast<const uint8_t*>(bytes));
      found.locked = false;
      return found;
    }
  }
  return found;
}

Result<bool, std::string> store_protection_key(const SecretKey& key) {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!service || error) return failure(error.get());
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &raw_error));
  error.reset(raw_error);
  if (error) return failure(error.get());
  // Storing into a locked collection would ask the user to unlock it; a
  // command must not wait on a prompt, so this is reported instead.
  if (collection && secret_collection_get_locked(collection.get())) return std::string(KEYRING_LOCKED);

  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), gssize(key.size()),
                                  "application/octet-stream"));
  raw_error = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value.get(), nullptr,
                                                  &raw_error, "application", kApplication, "purpose", kPurpose,
                                                  nullptr);
  error.reset(raw_error);
  if (!ok || error) return failure(error.get());
  return true;
}

}  // namespace ml::desktop
