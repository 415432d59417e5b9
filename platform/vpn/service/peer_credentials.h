#pragma once
// Who is on the other end of a Unix socket (SO_PEERCRED, SO_PEERGROUPS), and
// whether they may use the service: root, or a member of the service's group
// (looked up by name at each check; no such group = root only).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi::service {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups at connect time
};

Result<PeerCredentials> peerCredentials(int socket);
bool peerAllowed(const PeerCredentials& peer, const std::string& groupName);
// The group's id; none when there is no such group.
std::optional<gid_t> groupID(const std::string& groupName);

}  // namespace tavi::service
