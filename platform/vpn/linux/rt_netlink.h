#pragma once
// The few rtnetlink requests the tunnel needs, over libmnl. Every request asks
// for an ACK and waits for it: a kernel refusal comes back as an error value
// with strerror's description.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace tavi::vpn {

class RtNetlink {
public:
    static Result<RtNetlink> open();

    RtNetlink(RtNetlink&&) noexcept;
    RtNetlink& operator=(RtNetlink&&) noexcept;
    ~RtNetlink();

    // ip addr add <local>/<prefix> peer <peer> dev <ifindex>
    Result<void> addAddress(unsigned ifindex, in_addr local, in_addr peer, std::uint8_t prefix);
    // ip link set dev <ifindex> mtu <mtu> txqueuelen <queueLength>
    Result<void> setMTU(unsigned ifindex, std::uint32_t mtu, std::uint32_t queueLength);
    // ip link set dev <ifindex> up|down
    Result<void> setUp(unsigned ifindex, bool up);
    // ip route replace <destination>/<prefix> dev <ifindex>
    Result<void> replaceRoute(unsigned ifindex, in_addr destination, std::uint8_t prefix);
    // ip link del dev <ifindex>
    Result<void> deleteLink(unsigned ifindex);
    // ip link set dev <ifindex> addrgenmode none
    // No IPv6 address of the kernel's own on the link, so no link-local
    // traffic (router solicitations, duplicate-address probes) either. Done
    // over netlink rather than /proc/sys, which the service's sandbox keeps
    // read-only. No error when the kernel has no IPv6 at all.
    Result<void> disableIPv6Addresses(unsigned ifindex);

private:
    explicit RtNetlink(mnl_socket* socket);
    Result<void> request(nlmsghdr* header);

    mnl_socket* socket_ = nullptr;
    std::uint32_t portID_ = 0;
    std::uint32_t sequence_ = 0;
};


// Address and prefix length of a dotted mask such as "255.254.0.0"; none for
// a mask whose ones are not contiguous.
std::optional<std::uint8_t> prefixLength(in_addr mask);

}  // namespace tavi::vpn
