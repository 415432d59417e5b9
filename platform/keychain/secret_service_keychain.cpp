// libsecret lives only in this translation unit: GLib's headers clash with
// Qt's keyword macros, so no Qt header may ever be included here.
#define SECRET_API_SUBJECT_TO_CHANGE 1  // secret_item_new_for_dbus_path_sync
#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

namespace tavi::keychain {
namespace {

// The item class: libsecret stores the schema name as "xdg:schema" and
// matches on it, which keeps our generic passwords apart from other items.
constexpr const char* kSchemaName = "ru.tavivpn.GenericPassword";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccessGroupAttribute = "accessGroup";

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = kSchemaName;
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[2] = {kAccessGroupAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[3] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct GHashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using ItemList = std::unique_ptr<GList, GListFree>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The status a keychain would give for the same failure. Secret Service
// errors are not shown to anyone: the credential store only tells success,
// not-found and "something else" apart.
OSStatus statusFor(const GError* error) {
    if (error == nullptr) return errSecNotAvailable;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return errSecInteractionNotAllowed;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return errSecItemNotFound;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS)) return errSecDuplicateItem;
    return errSecNotAvailable;
}

// Keys and values point into the query, which outlives the table.
AttributesPtr attributesFor(const ItemQuery& query) {
    AttributesPtr table{g_hash_table_new(g_str_hash, g_str_equal)};
    g_hash_table_insert(table.get(), const_cast<char*>(kServiceAttribute), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>(kAccountAttribute), const_cast<char*>(query.account.c_str()));
    if (query.accessGroup) {
        g_hash_table_insert(table.get(), const_cast<char*>(kAccessGroupAttribute),
                            const_cast<char*>(query.accessGroup->c_str()));
    }
    return table;
}

struct Connection {
    ServicePtr service;
    CollectionPtr collection;  // null when the keyring has no default collection
    OSStatus status = errSecSuccess;
};

Connection connect() {
    Connection c;
    GError* raw = nullptr;
    c.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error{raw};
    if (!c.service) {
        c.status = statusFor(error.get());
        return c;
    }
    raw = nullptr;
    c.collection.reset(
        secret_collection_for_alias_sync(c.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (error) c.status = statusFor(error.get());
    return c;
}

struct Search {
    ItemList items;
    OSStatus status = errSecSuccess;
};

// Items of the default collection matching the query; not-found when none.
Search search(const Connection& c, const ItemQuery& query, int flags) {
    Search s;
    if (c.status != errSecSuccess) {
        s.status = c.status;
        return s;
    }
    if (!c.collection) {
        s.status = errSecItemNotFound;
        return s;
    }
    const auto attributes = attributesFor(query);
    GError* raw = nullptr;
    s.items.reset(secret_collection_search_sync(c.collection.get(), schema(), attributes.get(),
                                                static_cast<SecretSearchFlags>(flags), nullptr, &raw));
    ErrorPtr error{raw};
    if (error) {
        s.items.reset();
        s.status = statusFor(error.get());
    } else if (!s.items) {
        s.status = errSecItemNotFound;
    }
    return s;
}

ValuePtr secretValue(const Bytes& data) {
    return ValuePtr{secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                     "text/plain")};
}

// The item's secret, loaded beforehand; absent while the item is locked.
CopyResult secretOf(SecretItem* item) {
    ValuePtr value{secret_item_get_secret(item)};
    if (!value) return {errSecInteractionNotAllowed, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return {errSecSuccess, Bytes(begin, begin + length)};
}

std::string labelFor(const ItemQuery& query) { return "TaviVPN (" + query.account + ")"; }

}  // namespace

OSStatus SecretServiceKeychain::update(const ItemQuery& query, const ItemValue& value) {
    // The Secret Service has no accessibility classes: the default collection
    // stays on this machine and opens with the user's session, which is what
    // "after first unlock, this device only" asks for.
    const auto c = connect();
    auto found = search(c, query, SECRET_SEARCH_ALL);
    if (found.status != errSecSuccess) return found.status;
    const auto secret = secretValue(value.data);
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
        GError* raw = nullptr;
        // Changes the secret of the existing object: its path, our persistent
        // reference, stays the same.
        if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), secret.get(), nullptr, &raw)) {
            ErrorPtr error{raw};
            return statusFor(error.get());
        }
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::add(const ItemQuery& query, const ItemValue& value) {
    const auto c = connect();
    if (c.status != errSecSuccess) return c.status;
    if (!c.collection) return errSecNotAvailable;
    auto existing = search(c, query, SECRET_SEARCH_NONE);
    if (existing.status == errSecSuccess) return errSecDuplicateItem;
    if (existing.status != errSecItemNotFound) return existing.status;

    const auto attributes = attributesFor(query);
    const auto secret = secretValue(value.data);
    const auto label = labelFor(query);
    GError* raw = nullptr;
    ItemPtr item{secret_item_create_sync(c.collection.get(), schema(), attributes.get(), label.c_str(), secret.get(),
                                         SECRET_ITEM_CREATE_NONE, nullptr, &raw)};
    ErrorPtr error{raw};
    if (!item) return statusFor(error.get());
    return errSecSuccess;
}

CopyResult SecretServiceKeychain::copyMatching(const ItemQuery& query, Return what) {
    const auto c = connect();
    const int flags = what == Return::data ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
    auto found = search(c, query, flags);
    if (found.status != errSecSuccess) return {found.status, std::nullopt};
    auto* item = SECRET_ITEM(found.items->data);
    if (what == Return::data) return secretOf(item);
    const std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    return {errSecSuccess, Bytes(path.begin(), path.end())};
}

CopyResult SecretServiceKeychain::copyDataForReference(const Bytes& persistentReference) {
    // The reference must be an object path as we hand them out; anything else
    // names no item (and must never reach GDBus, which asserts on bad paths).
    const std::string path(persistentReference.begin(), persistentReference.end());
    if (path.find('\0') != std::string::npos || !g_variant_is_object_path(path.c_str())) {
        return {errSecItemNotFound, std::nullopt};
    }
    const auto c = connect();
    if (c.status != errSecSuccess) return {c.status, std::nullopt};

    GError* raw = nullptr;
    ItemPtr item{secret_item_new_for_dbus_path_sync(c.service.get(), path.c_str(), SECRET_ITEM_LOAD_SECRET, nullptr,
                                                    &raw)};
    ErrorPtr error{raw};
    if (!item) {
        // An item that no longer exists is reported as an unknown D-Bus object.
        return {error && error->domain == G_DBUS_ERROR ? errSecItemNotFound : statusFor(error.get()), std::nullopt};
    }
    // Class generic password: only items of our schema.
    std::unique_ptr<gchar, GFree> schemaName{secret_item_get_schema_name(item.get())};
    if (!schemaName || std::string_view(schemaName.get()) != kSchemaName) return {errSecItemNotFound, std::nullopt};
    return secretOf(item.get());
}

OSStatus SecretServiceKeychain::remove(const ItemQuery& query) {
    const auto c = connect();
    auto found = search(c, query, SECRET_SEARCH_ALL);
    if (found.status != errSecSuccess) return found.status;
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
        GError* raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw)) {
            ErrorPtr error{raw};
            return statusFor(error.get());
        }
    }
    return errSecSuccess;
}

}  // namespace tavi::keychain
