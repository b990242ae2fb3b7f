// The libsecret store and the in-memory one.
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <vector>

namespace nalvo::platform {

namespace {

// Keeps secrets under a service and account pair, either in the desktop's secret service through
// libsecret or in a map in memory. The libsecret store holds no state between calls: each
// operation builds a schema and an attribute table on the stack, makes one or more blocking
// libsecret calls and turns a GError into a CredentialError. The memory store guards its map with
// a mutex instead. Both report a missing key as the same NoEntry error, so callers can tell
// absence from failure whichever store they hold.
constexpr const char* kSchemaName = "cloud.nalvo.Credential";
constexpr const char* kServiceAttr = "service";
constexpr const char* kAccountAttr = "account";

// Items are found by their attributes alone, whatever schema name an older build stored them under.
SecretSchema make_schema(const CredentialAttributes& extra) {
    // Value-initialised, so the slots not filled below stay zero.
    SecretSchema schema{};
    schema.name = kSchemaName;
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    std::size_t i = 0;
    schema.attributes[i++] = {kServiceAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[i++] = {kAccountAttr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The schema borrows these name pointers, so `extra` must outlive the returned value. Callers
    // that pass an empty temporary are fine, as nothing of it is kept.
    for (const auto& [name, value] : extra) {
        // Keeps one slot free for the terminator: the two fixed attributes and 29 extra ones fill
        // slots 0 to 30, and the null name goes in slot 31.
        if (i >= 31) break;
        schema.attributes[i++] = {name.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    }
    schema.attributes[i] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

// Owns the attribute table for one libsecret call and releases it on every return path. Keys are
// hashed and compared by their text, not by address. No free functions are given, so dropping the
// table leaves the borrowed strings alone.
struct HashTable {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    ~HashTable() { g_hash_table_unref(table); }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;
    // Has to be declared, because the deleted copy constructor suppresses the implicit default
    // one.
    HashTable() = default;
    // The table borrows both texts: they must outlive it.
    void put(const char* k, const std::string& v) {
        // The casts only satisfy GLib's untyped pointer parameters.
        g_hash_table_insert(table, const_cast<char*>(k), const_cast<char*>(v.c_str()));
    }
};

// Takes ownership of `error`, which must not be null, and frees it once the message is copied.
// D-Bus and I/O errors count as Unavailable, any other domain as Failed.
CredentialError from_gerror(GError* error, const char* what) {
    CredentialError out;
    out.kind = (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
                   ? CredentialErrorKind::Unavailable
                   : CredentialErrorKind::Failed;
    out.text = std::string("credential store: ") + what + ": " + (error->message ? error->message : "error");
    g_error_free(error);
    return out;
}

CredentialError no_entry() {
    return CredentialError{CredentialErrorKind::NoEntry, "credential store: no entry"};
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::string> get(const CredentialKey& key) override {
        SecretSchema schema = make_schema({});
        HashTable attrs;
        attrs.put(kServiceAttr, key.service);
        attrs.put(kAccountAttr, key.account);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookupv_binary_sync(&schema, attrs.table, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, "read"));
        if (!value) return std::unexpected(no_entry());
        gsize length = 0;
        // The bytes belong to `value`, so they are copied before the unref. Passing the length
        // keeps zero bytes inside a secret.
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return secret;
    }

    CredentialResult<void> set(const CredentialKey& key, std::string_view secret,
                               const CredentialAttributes& extra) override {
        if (!extra.empty()) {
            // An item with other extra attributes would not be replaced by the store below.
            auto cleared = remove(key);
            // Nothing to remove is the normal case for a new key; any other error ends the call
            // before anything is written.
            if (!cleared && !cleared.error().no_entry()) return cleared;
        }
        SecretSchema schema = make_schema(extra);
        HashTable attrs;
        attrs.put(kServiceAttr, key.service);
        attrs.put(kAccountAttr, key.account);
        for (const auto& [name, value] : extra) attrs.put(name.c_str(), value);
        std::string label = key.service + " " + key.account;
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        gboolean ok = secret_password_storev_binary_sync(&schema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value, nullptr, &error);
        // Released before the result is looked at, so the error returns below need no cleanup of
        // their own.
        secret_value_unref(value);
        if (error) return std::unexpected(from_gerror(error, "write"));
        if (!ok)
            return std::unexpected(
                CredentialError{CredentialErrorKind::Failed, "credential store: write refused"});
        return {};
    }

    CredentialResult<void> remove(const CredentialKey& key) override {
        SecretSchema schema = make_schema({});
        HashTable attrs;
        attrs.put(kServiceAttr, key.service);
        attrs.put(kAccountAttr, key.account);
        GError* error = nullptr;
        gboolean removed = secret_password_clearv_sync(&schema, attrs.table, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, "delete"));
        // False without an error means that nothing matched.
        if (!removed) return std::unexpected(no_entry());
        return {};
    }

    CredentialResult<CredentialAttributes> attributes(const CredentialKey& key) override {
        SecretSchema schema = make_schema({});
        HashTable attrs;
        attrs.put(kServiceAttr, key.service);
        attrs.put(kAccountAttr, key.account);
        GError* error = nullptr;
        GList* found =
            secret_password_searchv_sync(&schema, attrs.table, SECRET_SEARCH_UNLOCK, nullptr, &error);
        if (error) return std::unexpected(from_gerror(error, "search"));
        if (!found) return std::unexpected(no_entry());
        CredentialAttributes out;
        GHashTable* item_attrs = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(found->data));
        GHashTableIter it;
        gpointer k = nullptr, v = nullptr;
        g_hash_table_iter_init(&it, item_attrs);
        while (g_hash_table_iter_next(&it, &k, &v)) {
            std::string name = static_cast<const char*>(k);
            // Drops the two key attributes and the schema name libsecret adds, leaving the extra
            // attributes alone.
            if (name == kServiceAttr || name == kAccountAttr || name == "xdg:schema") continue;
            out[name] = static_cast<const char*>(v);
        }
        g_hash_table_unref(item_attrs);
        // Frees the list together with the reference it holds on each item.
        g_list_free_full(found, g_object_unref);
        return out;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

CredentialResult<std::string> MemoryCredentialStore::get(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    // Looks up with find, since indexing would insert an empty item for a missing key.
    auto it = items_.find(key);
    if (it == items_.end()) return std::unexpected(no_entry());
    return it->second.secret;
}

CredentialResult<void> MemoryCredentialStore::set(const CredentialKey& key, std::string_view secret,
                                                  const CredentialAttributes& extra) {
    std::lock_guard lock(mutex_);
    // Replaces the secret and the extra attributes together, so none from an earlier set remain.
    items_[key] = Item{std::string(secret), extra};
    return {};
}

CredentialResult<void> MemoryCredentialStore::remove(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    // erase gives the number of items removed, so 0 means the key was absent.
    if (items_.erase(key) == 0) return std::unexpected(no_entry());
    return {};
}

CredentialResult<CredentialAttributes> MemoryCredentialStore::attributes(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::unexpected(no_entry());
    return it->second.extra;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace nalvo::platform
