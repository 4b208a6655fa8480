/*
 * Keeps one secret per key in the desktop's Secret Service through libsecret. Each set, get or
 * delete opens its own service reference with connect(), and finds entries with search() by
 * service and target name. set_secret checks the limits before any contact with the service,
 * writes the new entry, and then removes other entries of the same key. GLib errors pass through
 * from_gerror, which decides between Unavailable and Failed; callers turn the result into text or
 * an AppError with the two functions at the top. The small owner structs release the GLib
 * references on every return path.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <utility>

#include "core/text.hpp"
#include "platform/log.hpp"

namespace mvk::platform {

std::string fmt_credential_error(const CredentialError& e) {
  return (e.kind == CredentialError::Kind::Unavailable ? "credential store unavailable: "
                                                       : "credential store operation failed: ") +
         e.text;
}

security::AppError app_error_from_credential(const CredentialError& e) {
  auto text = fmt_credential_error(e);
  module_logger("maravelkin_desktop_lib::error").error("credential store error error={}", text);
  return security::AppError(security::ErrorCode::CredentialStore, text);
}

namespace {

constexpr std::size_t kUserLimit = 513;
constexpr std::size_t kTargetLimit = 32767;
// Counts two bytes per UTF-16 unit, so it allows 1280 units.
constexpr std::size_t kSecretUtf16Limit = 2560;  // bytes

// Becomes the text of a Failed error in set_secret. The tests compare the whole sentence, so its
// wording is part of the behaviour.
std::string too_long(std::string_view attribute, std::size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

// Code points from 0x10000 up need a surrogate pair in UTF-16 and count as two: one letter
// followed by one emoji gives 1 + 2 = 3. The loop has no step of its own and relies on
// next_code_point to move `pos` forward.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += core::next_code_point(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

// Both the write and the search build the name here. A change to the format would make entries
// already stored impossible to find.
std::string target_name(std::string_view key) { return std::string(key) + "." + std::string(kCredentialService); }

// Entries match on the service and the target name only, so that an entry written by another
// client (secret-tool, a keyring manager) with the same attributes is ours too.
const SecretSchema* schema() {
  // Static because the pointer handed to libsecret must stay valid after the return. "user" is
  // listed since set_secret stores it, although search never matches on it. The entry with a null
  // name ends the attribute list.
  static const SecretSchema s = {
      "org.maravelkin.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Small owners of GLib references.
struct ErrorPtr {
  GError* e = nullptr;
  ErrorPtr() = default;
  ErrorPtr(const ErrorPtr&) = delete;
  ~ErrorPtr() { if (e != nullptr) g_error_free(e); }
};
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  // The source is left null, so the reference is dropped once even when the owner is moved into a
  // CredentialResult.
  Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Ref(const Ref&) = delete;
  ~Ref() { if (p != nullptr) g_object_unref(p); }
};
struct ItemList {
  GList* items = nullptr;
  explicit ItemList(GList* list) : items(list) {}
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList(const ItemList&) = delete;
  // Frees the list nodes and drops the reference on each item. A null list, meaning nothing was
  // found, is fine here.
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};
// The table owns its names and values: set() inserts duplicates, and the two g_free functions
// release them with the table. g_strndup takes the length because a string_view need not end in a
// zero byte.
struct Table {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Table() { g_hash_table_unref(t); }
  void set(const char* name, std::string_view value) {
    g_hash_table_insert(t, g_strdup(name), g_strndup(value.data(), value.size()));
  }
};

// No bus, no Secret Service on it, or a locked collection: the store is not there for us.
// Anything else is a failure of the operation itself.
CredentialError from_gerror(const GError* e) {
  std::string text = e->message != nullptr ? e->message : "unknown error";
  if (e->domain == G_IO_ERROR) return CredentialError::unavailable(text);
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return CredentialError::unavailable(text);
  // Error codes mean something only within their domain, so the domain is compared before the code
  // is looked at.
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      // These three mean that something answered on the bus but does not offer the expected
      // interface, which counts as having no store.
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return CredentialError::unavailable(text);
      // Other bus errors, such as access denied, end up as Failed.
      default:
        break;
    }
  }
  return CredentialError::failed(text);
}

const char* kLocked = "the collection holding the secret is locked";

// Has no data members, so threads sharing one store share nothing through this object.
class SecretServiceStore final : public CredentialStore {
 public:
  // The order matters: limits first, so a refused secret leaves the old one untouched; then the
  // unlock, since a locked collection cannot take an item; then the write, and the cleanup last.
  // Deleting the other entries before the write could leave the key with no secret at all if the
  // write failed.
  CredentialResult<void> set_secret(std::string_view key, std::string_view secret) const override {
    if (auto broken = check_credential_limits(key, secret)) return core::fail(CredentialError::failed(*broken));
    auto service = connect();
    if (!service) return core::fail(std::move(service).error());
    ErrorPtr err;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service->p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.e));
    if (err.e != nullptr) return core::fail(from_gerror(err.e));
    // No error and no collection means that the default alias points at nothing.
    if (collection.p == nullptr) return core::fail(CredentialError::unavailable("no default collection"));
    if (secret_collection_get_locked(collection.p)) {
      // Gives the desktop a chance to ask the user; without a prompter it stays locked.
      GList* objects = g_list_append(nullptr, collection.p);
      // The outcome is not taken from this call: the lock state is read again below and decides
      // alone.
      secret_service_unlock_sync(service->p, objects, nullptr, nullptr, nullptr);
      // Frees only the list node; the collection still belongs to its Ref.
      g_list_free(objects);
      if (secret_collection_get_locked(collection.p)) return core::fail(CredentialError::unavailable(kLocked));
    }
    const auto target = target_name(key);
    Table attributes;
    attributes.set("service", kCredentialService);
    attributes.set("target", target);
    // Holds the bare key, so other clients can look an entry up by "user" as well.
    attributes.set("user", key);
    // libsecret copies the secret into its own wiped memory.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Ref<SecretItem> item(secret_item_create_sync(collection.p, schema(), attributes.t, target.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &err.e));
    // Released before the error check so that both paths give it up.
    secret_value_unref(value);
    if (err.e != nullptr) return core::fail(from_gerror(err.e));
    // An entry of the same key written by another client with other attributes is replaced too:
    // one secret per key.
    auto others = search(*service, key);
    if (!others) return core::fail(std::move(others).error());
    // The search can return its own proxy objects for the same stored item, so the entry just
    // written is recognised by its D-Bus path and not by pointer.
    const char* kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.p));
    for (GList* l = others->items; l != nullptr; l = l->next) {
      auto* other = SECRET_ITEM(l->data);
      if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(other)), kept) == 0) continue;
      if (!secret_item_delete_sync(other, nullptr, &err.e)) return core::fail(from_gerror(err.e));
    }
    module_logger("maravelkin_platform::credentials").debug("secret stored in OS credential store credential_ref={}", key);
    return {};
  }

  CredentialResult<std::optional<security::SecretBuffer>> get_secret(std::string_view key) const override {
    auto service = connect();
    if (!service) return core::fail(std::move(service).error());
    auto found = search(*service, key);
    if (!found) return core::fail(std::move(found).error());
    // An empty list is a success without a value, distinct from every error.
    if (found->items == nullptr) return std::optional<security::SecretBuffer>();
    auto* item = SECRET_ITEM(found->items->data);
    // search() has already asked for an unlock, so an item still locked here was not opened.
    if (secret_item_get_locked(item)) return core::fail(CredentialError::unavailable(kLocked));
    ErrorPtr err;
    // The search does not ask for secrets to be loaded, so the value has to be fetched separately.
    if (!secret_item_load_secret_sync(item, nullptr, &err.e)) return core::fail(from_gerror(err.e));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return core::fail(CredentialError::unavailable(kLocked));
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    // `bytes` belongs to `value`, so the buffer is built before the reference is dropped.
    security::SecretBuffer secret(std::string_view(bytes, size));
    secret_value_unref(value);
    // Other programs can write matching entries with arbitrary bytes. Those give an error rather
    // than an empty result.
    if (!core::is_valid_utf8(secret.view())) return core::fail(CredentialError::failed("Data is not UTF-8 encoded"));
    return std::optional<security::SecretBuffer>(std::move(secret));
  }

  // Deletes every match, and an empty list falls straight through to success. The first locked
  // item or failed deletion ends the loop, and items deleted before it stay deleted.
  CredentialResult<void> delete_secret(std::string_view key) const override {
    auto service = connect();
    if (!service) return core::fail(std::move(service).error());
    auto found = search(*service, key);
    if (!found) return core::fail(std::move(found).error());
    ErrorPtr err;
    for (GList* l = found->items; l != nullptr; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) return core::fail(CredentialError::unavailable(kLocked));
      if (!secret_item_delete_sync(item, nullptr, &err.e)) return core::fail(from_gerror(err.e));
    }
    return {};
  }

 private:
  static CredentialResult<Ref<SecretService>> connect() {
    ErrorPtr err;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    // A null service without an error set is still reported as unavailable, so callers never get a
    // null reference in a successful result.
    if (service == nullptr) {
      if (err.e != nullptr) return core::fail(from_gerror(err.e));
      return core::fail(CredentialError::unavailable("no Secret Service"));
    }
    return Ref<SecretService>(service);
  }

  // Every entry of `key`, locked ones included (unlocking is offered to the desktop first).
  static CredentialResult<ItemList> search(Ref<SecretService>& service, std::string_view key) {
    Table attributes;
    attributes.set("service", kCredentialService);
    attributes.set("target", target_name(key));
    ErrorPtr err;
    // Without SECRET_SEARCH_ALL the service would return at most one match, and set_secret and
    // delete_secret could not see duplicates.
    ItemList list(secret_service_search_sync(
        service.p, schema(), attributes.t,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &err.e));
    if (err.e != nullptr) return core::fail(from_gerror(err.e));
    return list;
  }
};

}  // namespace

// Returns the first limit broken, in the order user, target, password, or nothing when all hold.
std::optional<std::string> check_credential_limits(std::string_view key, std::string_view secret) {
  if (key.size() > kUserLimit) return too_long("user", kUserLimit);
  // The length of what target_name would build, with 1 for the dot.
  const auto target = key.size() + 1 + kCredentialService.size();
  if (target > kTargetLimit) return too_long("target", kTargetLimit);
  // 1280 ASCII characters make exactly 2560 bytes and pass; one more makes 2562 and is refused.
  if (utf16_units(secret) * 2 > kSecretUtf16Limit) return too_long("password encoded as UTF-16", kSecretUtf16Limit);
  return std::nullopt;
}

std::shared_ptr<const CredentialStore> open_credential_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace mvk::platform
