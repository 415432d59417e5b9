/*
 * Asks the kernel who connected to a socket, then decides access from the answer. One query yields
 * process, user and primary group, a second the supplementary groups; the access check compares
 * both with the resolved group id. A failed socket query returns an error.
 */
#include "platform/vpn/service/peer_credentials.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::service {

Result<PeerCredentials> peerCredentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return std::unexpected(vpn::posixError(errno));
    PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, {}};
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            break;
        }
        // ERANGE reports the needed bytes in size: with 100 groups, 256 bytes fail, size becomes
        // 400, and the retry holds 100 entries. Without growth the loop would never end, so that
        // is an error.
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return std::unexpected(vpn::posixError(errno));
        groups.resize(size / sizeof(gid_t));
    }
    peer.groups = std::move(groups);
    return peer;
}

std::optional<gid_t> groupID(const std::string& groupName) {
    group entry{};
    group* found = nullptr;
    // A group with many members needs more than the first buffer.
    std::vector<char> buffer(16384);
    while (::getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // Lookup failures other than ERANGE also end here, as no group.
    if (!found) return std::nullopt;
    return found->gr_gid;
}

bool peerAllowed(const PeerCredentials& peer, const std::string& groupName) {
    if (peer.uid == 0) return true;
    const auto gid = groupID(groupName);
    if (!gid) return false;
    // The primary group may be absent from the supplementary list, so both are checked.
    return peer.gid == *gid || std::ranges::find(peer.groups, *gid) != peer.groups.end();
}

}  // namespace tavi::service
