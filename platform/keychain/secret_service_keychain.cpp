// libsecret lives only in this translation unit: GLib's headers clash with
// Qt's keyword macros, so no Qt header may ever be included here.
#define SECRET_API_SUBJECT_TO_CHANGE 1  // secret_item_new_for_dbus_path_sync
#include "platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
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

// The status a keychain would give for the same failure.
OSStatus statusFor(const GError* error) {
    if (error == nullptr) return errSecNotAvailable;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return errSecInteractionNotAllowed;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return errSecItemNotFound;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS)) return errSecDuplicateItem;
    return errSecNotAvailable;
}

// That status, with the error's own text kept in `why` (lastErrorDescription).
OSStatus failed(const GError* error, std::string& why) {
    why = error != nullptr ? error->message : "The Secret Service gave no answer";
    return statusFor(error);
}

// libsecret reports a dismissed prompt as an empty result without an error.
constexpr const char* kDismissed = "The Secret Service prompt was dismissed";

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

// Asks the service to unlock a collection or an item. An unlocked object
// comes back at once; a locked one makes the service prompt for the keyring
// password, and this call waits for the user.
OSStatus unlock(SecretService* service, gpointer object, std::string& why) {
    GList objects{object, nullptr, nullptr};
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &raw);
    const ItemList unlockedObjects{unlocked};
    ErrorPtr error{raw};
    if (error) return failed(error.get(), why);
    if (unlockedObjects == nullptr) {
        why = kDismissed;
        return errSecUserCanceled;
    }
    return errSecSuccess;
}

// A new default collection; the service prompts for its password.
CollectionPtr createDefaultCollection(SecretService* service, OSStatus& status, std::string& why) {
    AttributesPtr properties{g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                   reinterpret_cast<GDestroyNotify>(g_variant_unref))};
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Login")));
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> path{secret_service_create_collection_dbus_path_sync(
        service, properties.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_CREATE_NONE, nullptr, &raw)};
    ErrorPtr error{raw};
    if (error) {
        status = failed(error.get(), why);
        return nullptr;
    }
    if (!path || std::string_view(path.get()) == "/") {
        why = kDismissed;
        status = errSecUserCanceled;
        return nullptr;
    }
    CollectionPtr collection{
        secret_collection_new_for_dbus_path_sync(service, path.get(), SECRET_COLLECTION_NONE, nullptr, &raw)};
    error.reset(raw);
    if (!collection) status = failed(error.get(), why);
    return collection;
}

// What to do when the keyring has no default collection: for a read there is
// simply nothing stored; adding an item creates the collection.
enum class Missing { notFound, create };

struct Connection {
    ServicePtr service;
    CollectionPtr collection;  // the default collection, unlocked
    OSStatus status = errSecSuccess;
};

Connection connect(Missing missing, std::string& why) {
    Connection c;
    GError* raw = nullptr;
    c.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error{raw};
    if (!c.service) {
        c.status = failed(error.get(), why);
        return c;
    }
    raw = nullptr;
    c.collection.reset(
        secret_collection_for_alias_sync(c.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (error) {
        c.status = failed(error.get(), why);
        return c;
    }
    if (!c.collection) {
        if (missing == Missing::notFound) {
            why = "The Secret Service has no default collection";
            c.status = errSecItemNotFound;
            return c;
        }
        c.collection = createDefaultCollection(c.service.get(), c.status, why);
        if (!c.collection) return c;
    }
    // Unlocked before every search: a locked collection may hide its items,
    // and a "not found" from it would look like a signed-out user.
    c.status = unlock(c.service.get(), c.collection.get(), why);
    return c;
}

struct Search {
    ItemList items;
    OSStatus status = errSecSuccess;
};

// Items of the default collection matching the query; not-found when none.
// Items locked on their own are unlocked too (the service may prompt).
Search search(const Connection& c, const ItemQuery& query, int flags, std::string& why) {
    Search s;
    if (c.status != errSecSuccess) {
        s.status = c.status;
        return s;
    }
    const auto attributes = attributesFor(query);
    GError* raw = nullptr;
    s.items.reset(secret_collection_search_sync(c.collection.get(), schema(), attributes.get(),
                                                static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK),
                                                nullptr, &raw));
    ErrorPtr error{raw};
    if (error) {
        s.items.reset();
        s.status = failed(error.get(), why);
    } else if (!s.items) {
        why = "No matching item in the default collection";
        s.status = errSecItemNotFound;
    }
    return s;
}

ValuePtr secretValue(const Bytes& data) {
    return ValuePtr{secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                     "text/plain")};
}

// The item's secret, loaded beforehand; absent while the item is locked.
CopyResult secretOf(SecretItem* item, std::string& why) {
    ValuePtr value{secret_item_get_secret(item)};
    if (!value) {
        why = "The keyring item is locked";
        return {errSecInteractionNotAllowed, std::nullopt};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return {errSecSuccess, Bytes(begin, begin + length)};
}

std::string labelFor(const ItemQuery& query) { return "TaviVPN (" + query.account + ")"; }

}  // namespace

OSStatus SecretServiceKeychain::update(const ItemQuery& query, const ItemValue& value) {
    lastError_.clear();
    // The Secret Service has no accessibility classes: the default collection
    // stays on this machine and opens with the user's session, which is what
    // "after first unlock, this device only" asks for.
    const auto c = connect(Missing::notFound, lastError_);
    auto found = search(c, query, SECRET_SEARCH_ALL, lastError_);
    if (found.status != errSecSuccess) return found.status;
    const auto secret = secretValue(value.data);
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
        GError* raw = nullptr;
        // Changes the secret of the existing object: its path, our persistent
        // reference, stays the same.
        if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), secret.get(), nullptr, &raw)) {
            ErrorPtr error{raw};
            return failed(error.get(), lastError_);
        }
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::add(const ItemQuery& query, const ItemValue& value) {
    lastError_.clear();
    const auto c = connect(Missing::create, lastError_);
    auto existing = search(c, query, SECRET_SEARCH_NONE, lastError_);
    if (existing.status == errSecSuccess) {
        lastError_ = "An item with these attributes exists";
        return errSecDuplicateItem;
    }
    if (existing.status != errSecItemNotFound) return existing.status;
    lastError_.clear();

    const auto attributes = attributesFor(query);
    const auto secret = secretValue(value.data);
    const auto label = labelFor(query);
    GError* raw = nullptr;
    ItemPtr item{secret_item_create_sync(c.collection.get(), schema(), attributes.get(), label.c_str(), secret.get(),
                                         SECRET_ITEM_CREATE_NONE, nullptr, &raw)};
    ErrorPtr error{raw};
    if (!item) return failed(error.get(), lastError_);
    return errSecSuccess;
}

CopyResult SecretServiceKeychain::copyMatching(const ItemQuery& query, Return what) {
    lastError_.clear();
    const auto c = connect(Missing::notFound, lastError_);
    const int flags = what == Return::data ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
    auto found = search(c, query, flags, lastError_);
    if (found.status != errSecSuccess) return {found.status, std::nullopt};
    auto* item = SECRET_ITEM(found.items->data);
    if (what == Return::data) return secretOf(item, lastError_);
    const std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    return {errSecSuccess, Bytes(path.begin(), path.end())};
}

CopyResult SecretServiceKeychain::copyDataForReference(const Bytes& persistentReference) {
    lastError_.clear();
    // The reference must be an object path as we hand them out; anything else
    // names no item (and must never reach GDBus, which asserts on bad paths).
    const std::string path(persistentReference.begin(), persistentReference.end());
    if (path.find('\0') != std::string::npos || !g_variant_is_object_path(path.c_str())) {
        lastError_ = "The reference is not an item's object path";
        return {errSecItemNotFound, std::nullopt};
    }
    GError* raw = nullptr;
    ServicePtr service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw)};
    ErrorPtr error{raw};
    if (!service) return {failed(error.get(), lastError_), std::nullopt};

    ItemPtr item{secret_item_new_for_dbus_path_sync(service.get(), path.c_str(), SECRET_ITEM_NONE, nullptr, &raw)};
    error.reset(raw);
    if (!item) {
        // An item that no longer exists is reported as an unknown D-Bus object.
        const auto status = failed(error.get(), lastError_);
        return {error && error->domain == G_DBUS_ERROR ? errSecItemNotFound : status, std::nullopt};
    }
    // Class generic password: only items of our schema, checked before any
    // prompt (attributes are readable while the item is locked).
    std::unique_ptr<gchar, GFree> schemaName{secret_item_get_schema_name(item.get())};
    if (!schemaName || std::string_view(schemaName.get()) != kSchemaName) {
        lastError_ = "The reference names no item of this application";
        return {errSecItemNotFound, std::nullopt};
    }
    if (const auto status = unlock(service.get(), item.get(), lastError_); status != errSecSuccess) {
        return {status, std::nullopt};
    }
    if (!secret_item_load_secret_sync(item.get(), nullptr, &raw)) {
        error.reset(raw);
        return {failed(error.get(), lastError_), std::nullopt};
    }
    return secretOf(item.get(), lastError_);
}

OSStatus SecretServiceKeychain::remove(const ItemQuery& query) {
    lastError_.clear();
    const auto c = connect(Missing::notFound, lastError_);
    auto found = search(c, query, SECRET_SEARCH_ALL, lastError_);
    if (found.status != errSecSuccess) return found.status;
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
        GError* raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw)) {
            ErrorPtr error{raw};
            return failed(error.get(), lastError_);
        }
    }
    return errSecSuccess;
}

}  // namespace tavi::keychain
