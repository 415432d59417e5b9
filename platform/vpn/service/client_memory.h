#pragma once
// What the service's socket holds for its clients, counted in two pools:
// input (bytes read and not yet handled, and requests being handled) and
// output (replies and events not yet taken by their client). Each pool has a
// budget for all users and a share that one user may hold of it.
//
// The pools are kept apart so that waiting never goes round in a circle:
// input drains by handling requests, which needs room for their replies;
// output drains by clients taking their replies, or by the deadline that
// closes a client that does not, whatever input is held.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <map>
#include <optional>

namespace tavi::service {

class ClientMemory {
public:
    enum Pool { input = 0, output = 1 };

    struct Limits {
        std::size_t budget;  // all users together
        std::size_t share;   // one user
    };

    ClientMemory(Limits input, Limits output) : limits_{input, output} {}

    // One connection of `uid` went from `before` to `after` bytes in `pool`.
    void charge(Pool pool, uid_t uid, std::size_t before, std::size_t after);

    std::size_t held(Pool pool) const { return pools_[pool].total; }
    std::size_t held(Pool pool, uid_t uid) const;
    std::size_t heldInAll() const { return pools_[input].total + pools_[output].total; }

    bool atShare(Pool pool, uid_t uid) const { return held(pool, uid) >= limits_[pool].share; }
    bool spent(Pool pool) const { return pools_[pool].total >= limits_[pool].budget; }
    // With the pool spent: the user holding the most of it, when that is
    // more than `uid` holds (who then gives way to `uid`); else none.
    std::optional<uid_t> heavierThan(Pool pool, uid_t uid) const;

private:
    struct Holding {
        std::size_t total = 0;
        std::map<uid_t, std::size_t> byUser;
    };
    std::array<Limits, 2> limits_;
    std::array<Holding, 2> pools_;
};

}  // namespace tavi::service
