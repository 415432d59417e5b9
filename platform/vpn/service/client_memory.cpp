/*
 * Keeps running byte totals per pool and per user, and names the user who should give way when a
 * pool is spent.
 */
#include "platform/vpn/service/client_memory.h"

#include <algorithm>

namespace tavi::service {

void ClientMemory::charge(Pool pool, uid_t uid, std::size_t before, std::size_t after) {
    auto& holding = pools_[pool];
    auto& user = holding.byUser[uid];
    // Adding first keeps the unsigned value from wrapping midway: 40 held, going from 40 to 10,
    // gives 50, then 10.
    user = user + after - before;
    holding.total = holding.total + after - before;
    if (user == 0) holding.byUser.erase(uid);
}

std::size_t ClientMemory::held(Pool pool, uid_t uid) const {
    const auto& byUser = pools_[pool].byUser;
    const auto it = byUser.find(uid);
    return it == byUser.end() ? 0 : it->second;
}

std::optional<uid_t> ClientMemory::heavierThan(Pool pool, uid_t uid) const {
    if (!spent(pool)) return std::nullopt;
    const auto& byUser = pools_[pool].byUser;
    const auto heaviest = std::ranges::max_element(byUser, {}, [](const auto& entry) { return entry.second; });
    // A tie names nobody, so equal users do not displace each other.
    if (heaviest == byUser.end() || heaviest->first == uid || heaviest->second <= held(pool, uid)) return std::nullopt;
    return heaviest->first;
}

}  // namespace tavi::service
