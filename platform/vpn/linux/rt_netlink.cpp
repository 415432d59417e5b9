/*
 * Changes links, IPv4 addresses and routes through rtnetlink, using one libmnl socket per object.
 * The methods build a message on the stack, made of a header, the structure for that message type
 * and its attributes, and pass it to request(), which blocks until the kernel accepts or refuses
 * it. Failures come back as errno values. Requests share the socket and the sequence counter, so
 * they must run one at a time.
 */
#include "platform/vpn/linux/rt_netlink.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <unistd.h>

#include <vector>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::vpn {

Result<RtNetlink> RtNetlink::open() {
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!socket) return std::unexpected(posixError(errno));
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        // Saved first, because closing the socket may overwrite errno.
        int err = errno;
        mnl_socket_close(socket);
        return std::unexpected(posixError(err));
    }
    return RtNetlink(socket);
}

// The sequence only has to differ from that of requests still unanswered, so the time cut to 32
// bits will do as a start, and wrapping is harmless.
RtNetlink::RtNetlink(mnl_socket* socket)
    : socket_(socket), portID_(mnl_socket_get_portid(socket)), sequence_(static_cast<std::uint32_t>(std::time(nullptr))) {}

// The source is left with a null socket, so its destructor does not close the one now owned here.
RtNetlink::RtNetlink(RtNetlink&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), portID_(other.portID_), sequence_(other.sequence_) {}

RtNetlink& RtNetlink::operator=(RtNetlink&& other) noexcept {
    // Without this check, assigning an object to itself would close the socket it goes on using.
    if (this != &other) {
        if (socket_) mnl_socket_close(socket_);
        socket_ = std::exchange(other.socket_, nullptr);
        portID_ = other.portID_;
        sequence_ = other.sequence_;
    }
    return *this;
}

RtNetlink::~RtNetlink() {
    if (socket_) mnl_socket_close(socket_);
}

Result<void> RtNetlink::request(nlmsghdr* header) {
    // The caller's flags are kept. NLM_F_ACK makes the kernel answer success too; without it the
    // loop below would wait for a reply that does not come.
    header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = ++sequence_;
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return std::unexpected(posixError(errno));

    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(posixError(errno));
        }
        // Our requests are answered by one NLMSG_ERROR: code 0 is the ACK,
        // anything else the kernel's refusal. The sequence number is checked
        // here rather than by mnl_cb_run, whose "not ours" errnos (EPROTO,
        // ESRCH) a refusal could carry too.
        int left = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(msg, left);
             msg = mnl_nlmsg_next(msg, &left)) {
            if (msg->nlmsg_seq != header->nlmsg_seq) continue;  // a reply to an earlier, abandoned request
            if (msg->nlmsg_type == NLMSG_DONE) return ok();
            if (msg->nlmsg_type != NLMSG_ERROR) continue;
            // The header's 16 bytes plus the 20 of nlmsgerr make 36; a shorter message does not
            // hold the fields read next.
            if (msg->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return std::unexpected(posixError(EBADMSG));
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg));
            if (error->error == 0) return ok();
            // The kernel sends a negative errno: -19 becomes 19, ENODEV, for an interface that no
            // longer exists.
            return std::unexpected(posixError(-error->error));
        }
    }
}

namespace {

// Requests are a header and a few attributes.
struct Message {
    alignas(nlmsghdr) char buffer[1024];
};

// libmnl zeroes the header and sets its length, which grows with each part added. The rest of the
// buffer stays uninitialised and is not sent.
nlmsghdr* begin(Message& message, std::uint16_t type, std::uint16_t flags) {
    nlmsghdr* header = mnl_nlmsg_put_header(message.buffer);
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    return header;
}

// The index selects the link. The flags and change mask start at zero, so unless the caller sets
// them the link's up or down state is left alone.
ifinfomsg* linkHeader(nlmsghdr* header, unsigned ifindex) {
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = static_cast<int>(ifindex);
    return info;
}

}  // namespace

Result<void> RtNetlink::addAddress(unsigned ifindex, in_addr local, in_addr peer, std::uint8_t prefix) {
    Message message;
    nlmsghdr* header = begin(message, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* address = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    address->ifa_family = AF_INET;
    address->ifa_prefixlen = prefix;
    address->ifa_scope = RT_SCOPE_UNIVERSE;
    address->ifa_index = ifindex;
    mnl_attr_put(header, IFA_LOCAL, sizeof local, &local);
    mnl_attr_put(header, IFA_ADDRESS, sizeof peer, &peer);
    return request(header);
}

Result<void> RtNetlink::setMTU(unsigned ifindex, std::uint32_t mtu, std::uint32_t queueLength) {
    Message message;
    // RTM_NEWLINK without NLM_F_CREATE changes an existing link, and fails if there is none with
    // this index.
    nlmsghdr* header = begin(message, RTM_NEWLINK, 0);
    linkHeader(header, ifindex);
    mnl_attr_put_u32(header, IFLA_MTU, mtu);
    mnl_attr_put_u32(header, IFLA_TXQLEN, queueLength);
    return request(header);
}

Result<void> RtNetlink::setUp(unsigned ifindex, bool up) {
    Message message;
    nlmsghdr* header = begin(message, RTM_NEWLINK, 0);
    ifinfomsg* info = linkHeader(header, ifindex);
    // The change mask limits the request to IFF_UP, so the link's other flags keep their values.
    info->ifi_change = IFF_UP;
    info->ifi_flags = up ? IFF_UP : 0;
    return request(header);
}

Result<void> RtNetlink::replaceRoute(unsigned ifindex, in_addr destination, std::uint8_t prefix) {
    Message message;
    nlmsghdr* header = begin(message, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    route->rtm_dst_len = prefix;
    route->rtm_table = RT_TABLE_MAIN;
    route->rtm_protocol = RTPROT_STATIC;
    route->rtm_scope = RT_SCOPE_LINK;
    route->rtm_type = RTN_UNICAST;
    mnl_attr_put(header, RTA_DST, sizeof destination, &destination);
    mnl_attr_put_u32(header, RTA_OIF, ifindex);
    return request(header);
}

// Stops the kernel from generating a link-local IPv6 address. That happens when the link comes up,
// so this belongs before setUp().
Result<void> RtNetlink::disableIPv6Addresses(unsigned ifindex) {
    Message message;
    nlmsghdr* header = begin(message, RTM_NEWLINK, 0);
    linkHeader(header, ifindex);
    // The setting sits two levels deep, link then address family. Ending a nest fills in its
    // length, so the inner one must be closed first.
    nlattr* perFamily = mnl_attr_nest_start(header, IFLA_AF_SPEC);
    nlattr* inet6 = mnl_attr_nest_start(header, AF_INET6);
    mnl_attr_put_u8(header, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(header, inet6);
    mnl_attr_nest_end(header, perFamily);
    auto result = request(header);
    if (!result && result.error().code == EAFNOSUPPORT) return ok();  // a kernel without IPv6
    return result;
}

Result<void> RtNetlink::deleteLink(unsigned ifindex) {
    Message message;
    nlmsghdr* header = begin(message, RTM_DELLINK, 0);
    linkHeader(header, ifindex);
    return request(header);
}

std::optional<std::uint8_t> prefixLength(in_addr mask) {
    std::uint32_t bits = ntohl(mask.s_addr);
    auto ones = static_cast<std::uint8_t>(std::countl_one(bits));
    if (ones < 32 && (bits << ones) != 0) return std::nullopt;
    return ones;
}

}  // namespace tavi::vpn
