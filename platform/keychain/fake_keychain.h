#pragma once
// An in-memory keychain for tests of the code above the keychain: the same
// matching rules as the real one (no access group in a query matches any
// group), references that survive updates, and switches that force a status.

#include "platform/keychain/keychain.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi::keychain {

class FakeKeychain final : public Keychain {
public:
    struct Item {
        std::uint64_t id = 0;
        ItemQuery attributes;  // service, account, group as stored
        Bytes data;
        Accessibility accessible = Accessibility::afterFirstUnlockThisDeviceOnly;
    };

    OSStatus update(const ItemQuery& query, const ItemValue& value) override;
    OSStatus add(const ItemQuery& query, const ItemValue& value) override;
    CopyResult copyMatching(const ItemQuery& query, Return what) override;
    CopyResult copyDataForReference(const Bytes& persistentReference) override;
    OSStatus remove(const ItemQuery& query) override;

    const std::vector<Item>& items() const { return items_; }
    // The stored data of the one item with exactly these attributes, as text.
    std::optional<std::string> text(const ItemQuery& query) const;

    // When set, the next calls of that kind return this status and change nothing.
    std::optional<OSStatus> updateStatus;
    std::optional<OSStatus> addStatus;
    std::optional<OSStatus> copyStatus;

    int updateCalls = 0;
    int addCalls = 0;
    int removeCalls = 0;

private:
    static bool matches(const ItemQuery& query, const ItemQuery& item);
    static Bytes referenceFor(std::uint64_t id);

    std::vector<Item> items_;
    std::uint64_t nextID_ = 1;
};

}  // namespace tavi::keychain
