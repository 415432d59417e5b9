/*
 * Keeps keychain items in a vector in the order they were added and finds them by a linear scan.
 * Writes, lookups and removal share one matching rule, while a lookup by reference compares the
 * bytes derived from an item's id. A forced status is returned before the items are touched.
 */
#include "platform/keychain/fake_keychain.h"

#include <algorithm>

namespace tavi::keychain {

// Not symmetric: a query without a group matches an item in any group, but a query for group "a"
// misses an item stored without one.
bool FakeKeychain::matches(const ItemQuery& query, const ItemQuery& item) {
    return query.service == item.service && query.account == item.account &&
           (!query.accessGroup || query.accessGroup == item.accessGroup);
}

// Built from the id alone, so the first item gives "fake-item:1" and new data leaves its reference
// unchanged.
Bytes FakeKeychain::referenceFor(std::uint64_t id) {
    const auto text = "fake-item:" + std::to_string(id);
    return Bytes(text.begin(), text.end());
}

OSStatus FakeKeychain::update(const ItemQuery& query, const ItemValue& value) {
    // Counted before the forced status, so failed calls count too.
    ++updateCalls;
    if (updateStatus) return *updateStatus;
    bool found = false;
    for (auto& item : items_) {
        if (!matches(query, item.attributes)) continue;
        item.data = value.data;
        item.accessible = value.accessible;
        found = true;
    }
    return found ? errSecSuccess : errSecItemNotFound;
}

OSStatus FakeKeychain::add(const ItemQuery& query, const ItemValue& value) {
    ++addCalls;
    if (addStatus) return *addStatus;
    // Adding without a group therefore collides with the same service and account in any group.
    const bool exists = std::ranges::any_of(items_, [&](const Item& i) { return matches(query, i.attributes); });
    if (exists) return errSecDuplicateItem;
    items_.push_back(Item{nextID_++, query, value.data, value.accessible});
    return errSecSuccess;
}

CopyResult FakeKeychain::copyMatching(const ItemQuery& query, Return what) {
    if (copyStatus) return {*copyStatus, std::nullopt};
    // With several matches, the earliest added wins.
    const auto it = std::ranges::find_if(items_, [&](const Item& i) { return matches(query, i.attributes); });
    if (it == items_.end()) return {errSecItemNotFound, std::nullopt};
    return {errSecSuccess, what == Return::data ? it->data : referenceFor(it->id)};
}

CopyResult FakeKeychain::copyDataForReference(const Bytes& persistentReference) {
    if (copyStatus) return {*copyStatus, std::nullopt};
    const auto it = std::ranges::find_if(items_, [&](const Item& i) { return referenceFor(i.id) == persistentReference; });
    if (it == items_.end()) return {errSecItemNotFound, std::nullopt};
    return {errSecSuccess, it->data};
}

OSStatus FakeKeychain::remove(const ItemQuery& query) {
    ++removeCalls;
    const auto removed = std::erase_if(items_, [&](const Item& i) { return matches(query, i.attributes); });
    return removed > 0 ? errSecSuccess : errSecItemNotFound;
}

std::optional<std::string> FakeKeychain::text(const ItemQuery& query) const {
    // Full equality here, unlike matches(): a query without a group finds only an item stored
    // without one.
    const auto it = std::ranges::find_if(items_, [&](const Item& i) { return i.attributes == query; });
    if (it == items_.end()) return std::nullopt;
    return std::string(it->data.begin(), it->data.end());
}

}  // namespace tavi::keychain
