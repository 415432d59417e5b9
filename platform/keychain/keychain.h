#pragma once
// The keychain operations the credential store relies on: generic-password
// items named by service, account and an optional access group, with the
// statuses of the keychain API (0, errSecItemNotFound, anything else) and
// persistent references that name one item and survive updates of its data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUserCanceled = -128;  // the keyring's prompt was dismissed
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNotAvailable = -25291;     // no keyring service reachable
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;  // keyring locked

using Bytes = std::vector<std::uint8_t>;

// kSecAttrAccessible; the system only ever writes this one value.
enum class Accessibility { afterFirstUnlockThisDeviceOnly };

// A generic-password item's identity. Without an access group a query
// matches the item in whatever group it lives (the default group applies).
struct ItemQuery {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    bool operator==(const ItemQuery&) const = default;
};

// What a write sets: kSecValueData and kSecAttrAccessible.
struct ItemValue {
    Bytes data;
    Accessibility accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
};

// kSecReturnData or kSecReturnPersistentRef of a copy-matching query.
enum class Return { data, persistentReference };

// Status and, on success, the one requested data object.
struct CopyResult {
    OSStatus status = errSecItemNotFound;
    std::optional<Bytes> data;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // SecItemUpdate: changes the data of every matching item in place.
    virtual OSStatus update(const ItemQuery& query, const ItemValue& value) = 0;
    // SecItemAdd, no result requested; errSecDuplicateItem when one exists.
    virtual OSStatus add(const ItemQuery& query, const ItemValue& value) = 0;
    // SecItemCopyMatching with kSecMatchLimitOne and the given return key.
    virtual CopyResult copyMatching(const ItemQuery& query, Return what) = 0;
    // SecItemCopyMatching with kSecValuePersistentRef and kSecReturnData,
    // class generic password, nothing else.
    virtual CopyResult copyDataForReference(const Bytes& persistentReference) = 0;
    // SecItemDelete: removes every matching item.
    virtual OSStatus remove(const ItemQuery& query) = 0;
};

}  // namespace tavi::keychain
