/*
 * Asks the running system about names and routes: systemd-resolved, systemd and the bus daemon
 * over D-Bus, the kernel over netlink, interfaces and files through library calls. Each bus query
 * opens its own connection, which closes when the function returns, so no state passes between
 * probes. Replies are read through a cursor that moves forward, so the reads must follow the order
 * of the signature. The bus and route probes block their caller and return failures in the Result,
 * while the smaller helpers return none.
 */
#include "TaviVPN/tavictl/system_probes.h"

#include <QFile>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/vpn/linux/posix_error.h"

namespace tavi::cli {

namespace {

using vpn::posixError;

// Five seconds for each call, not for a whole probe: resolvedLink makes four calls in turn, so
// they may wait up to 20 seconds together.
constexpr std::uint64_t kBusTimeoutMicroseconds = 5'000'000;

// A D-Bus failure keeps the bus's own error name and text.
Error busError(const sd_bus_error& error, int r) {
    // sd-bus reports failures as negative errno values, so -r is the positive code. Without an
    // error from the bus, that code alone describes the failure; with one but no message, the
    // error's name serves as the text.
    if (sd_bus_error_is_set(&error))
        return Error{error.name, -r, error.message ? error.message : error.name};
    return posixError(-r);
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

Result<Bus> openSystemBus() {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) return std::unexpected(posixError(-r));
    Bus owned(bus);
    sd_bus_set_method_call_timeout(bus, kBusTimeoutMicroseconds);
    return owned;
}

// Reads one (iay) / (iiay) address body already entered; false when not IPv4.
bool readIPv4(sd_bus_message* m, in_addr& out) {
    const void* data = nullptr;
    size_t size = 0;
    // The data pointer leads into the message, so the bytes are copied out. Just 4 bytes are
    // accepted, and they keep the network order that in_addr uses.
    if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
    if (size != sizeof(in_addr)) return false;
    std::memcpy(&out, data, sizeof out);
    return true;
}

constexpr const char* kResolve1 = "org.freedesktop.resolve1";
constexpr const char* kResolve1Path = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// For a call that succeeded but whose reply cannot be read as the expected types.
Error malformed(const char* what) { return Error{"org.freedesktop.DBus.Error.InvalidArgs", 1, what}; }

// Calls a method and keeps its reply; a failure keeps the bus's own error.
template <typename... Args>
Result<Message> callMethod(sd_bus* bus, const char* destination, const char* path, const char* interface,
                           const char* member, const char* types, Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The arguments pass through C varargs, so each must have exactly the type its letter in types
    // stands for: 't' reads 64 bits, hence the std::uint64_t{0} in resolveWithResolved.
    const int r = sd_bus_call_method(bus, destination, path, interface, member, &error, &reply, types, args...);
    if (r < 0) {
        // The error is built before the free below, which releases the name and message it is made
        // from.
        Error e = busError(error, r);
        sd_bus_error_free(&error);
        return std::unexpected(e);
    }
    return Message(reply);
}

}  // namespace

Result<ResolvedAnswer> resolveWithResolved(const std::string& host) {
    auto bus = openSystemBus();
    if (!bus) return std::unexpected(bus.error());
    // Interface index 0 leaves the choice of link to resolved; the index in each returned address
    // then tells which link answered. AF_INET asks for IPv4 alone.
    auto owned = callMethod(bus->get(), kResolve1, kResolve1Path, kManager, "ResolveHostname",
                            "isit", 0, host.c_str(), AF_INET, std::uint64_t{0});
    if (!owned) return std::unexpected(owned.error());
    sd_bus_message* reply = owned->get();
    ResolvedAnswer answer;
    if (sd_bus_message_enter_container(reply, 'a', "(iiay)") < 0) return std::unexpected(malformed("ResolveHostname"));
    // The result is positive while another struct follows, and 0 at the end of the array.
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
        int ifindex = 0, family = 0;
        if (sd_bus_message_read(reply, "ii", &ifindex, &family) < 0) return std::unexpected(malformed("ResolveHostname"));
        ResolvedAnswer::Address a{ifindex, {}};
        if (family == AF_INET && readIPv4(reply, a.address)) {
            answer.addresses.push_back(a);
        } else if (family != AF_INET) {
            // A struct can be left only when all its members are read, so the address of another
            // family is skipped. An array read by readIPv4 is consumed even when its length is
            // wrong.
            sd_bus_message_skip(reply, "ay");
        }
        sd_bus_message_exit_container(reply);
    }
    // The list may be empty: that is an answer without a usable IPv4 address, not an error.
    return answer;
}

Result<LinkDNS> resolvedLink(int ifindex) {
    auto bus = openSystemBus();
    if (!bus) return std::unexpected(bus.error());
    auto owned = callMethod(bus->get(), kResolve1, kResolve1Path, kManager, "GetLink", "i", ifindex);
    if (!owned) return std::unexpected(owned.error());
    sd_bus_message* reply = owned->get();
    const char* pathText = nullptr;
    if (sd_bus_message_read(reply, "o", &pathText) < 0) return std::unexpected(malformed("GetLink"));
    const std::string path = pathText;
    constexpr const char* kLink = "org.freedesktop.resolve1.Link";

    LinkDNS link;
    // Fetches one property of the link object. The type is that of the value itself, as sd-bus has
    // already entered the variant around it. The lambda holds bus and path by reference, so it
    // must stay within this function.
    auto property = [&](const char* name, const char* type) -> Result<Message> {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        const int pr = sd_bus_get_property(bus->get(), kResolve1, path.c_str(), kLink, name, &error, &m, type);
        if (pr < 0) {
            Error e = busError(error, pr);
            sd_bus_error_free(&error);
            return std::unexpected(e);
        }
        return Message(m);
    };

    auto dns = property("DNS", "a(iay)");
    if (!dns) return std::unexpected(dns.error());
    if (sd_bus_message_enter_container(dns->get(), 'a', "(iay)") < 0) return std::unexpected(malformed("DNS"));
    // Read as in resolveWithResolved, with one integer fewer, because the link is already known.
    while (sd_bus_message_enter_container(dns->get(), 'r', "iay") > 0) {
        int family = 0;
        sd_bus_message_read(dns->get(), "i", &family);
        in_addr a{};
        if (family == AF_INET && readIPv4(dns->get(), a)) {
            link.servers.push_back(a);
        } else if (family != AF_INET) {
            sd_bus_message_skip(dns->get(), "ay");
        }
        sd_bus_message_exit_container(dns->get());
    }

    auto domains = property("Domains", "a(sb)");
    if (!domains) return std::unexpected(domains.error());
    if (sd_bus_message_enter_container(domains->get(), 'a', "(sb)") < 0) return std::unexpected(malformed("Domains"));
    const char* name = nullptr;
    // sd-bus stores a 'b' through an int pointer; a bool variable would be too small for it.
    int routingOnly = 0;
    while (sd_bus_message_read(domains->get(), "(sb)", &name, &routingOnly) > 0)
        link.domains.push_back({name, routingOnly != 0});

    auto defaultRoute = property("DefaultRoute", "b");
    if (!defaultRoute) return std::unexpected(defaultRoute.error());
    int flag = 1;
    if (sd_bus_message_read(defaultRoute->get(), "b", &flag) < 0) return std::unexpected(malformed("DefaultRoute"));
    link.defaultRoute = flag != 0;
    return link;
}

Result<bool> systemBusNameHasOwner(const std::string& name) {
    auto bus = openSystemBus();
    if (!bus) return std::unexpected(bus.error());
    // The bus daemon itself is asked, so a name without an owner gives false rather than an error,
    // and the question does not start the service.
    auto owned = callMethod(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameHasOwner", "s", name.c_str());
    if (!owned) return std::unexpected(owned.error());
    sd_bus_message* reply = owned->get();
    int has = 0;
    if (sd_bus_message_read(reply, "b", &has) < 0) return std::unexpected(malformed("NameHasOwner"));
    return has != 0;
}

Result<UnitState> systemdUnitState(const std::string& unit) {
    auto bus = openSystemBus();
    if (!bus) return std::unexpected(bus.error());
    // LoadUnit also answers for a unit that is not in memory, where GetUnit would fail. A unit
    // without a file still gets an object path, and its LoadState reads "not-found".
    auto owned = callMethod(bus->get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "LoadUnit", "s", unit.c_str());
    if (!owned) return std::unexpected(owned.error());
    sd_bus_message* reply = owned->get();
    const char* pathText = nullptr;
    if (sd_bus_message_read(reply, "o", &pathText) < 0) return std::unexpected(malformed("LoadUnit"));
    const std::string path = pathText;
    UnitState state;
    for (auto [name, target] : {std::pair{"LoadState", &state.loadState}, std::pair{"ActiveState", &state.activeState}}) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        const int pr = sd_bus_get_property_string(bus->get(), "org.freedesktop.systemd1", path.c_str(),
                                                  "org.freedesktop.systemd1.Unit", name, &error, &value);
        if (pr < 0) {
            Error e = busError(error, pr);
            sd_bus_error_free(&error);
            return std::unexpected(e);
        }
        *target = value;
        // sd-bus allocates the string for the caller, so it is freed here once assigned.
        std::free(value);
    }
    return state;
}

namespace {

int routeAttribute(const nlattr* attribute, void* data) {
    // The size is validated before the value is read, so an output interface attribute that is not
    // 4 bytes long is ignored. Other attributes are passed over, and MNL_CB_OK keeps the walk
    // going.
    if (mnl_attr_get_type(attribute) == RTA_OIF && mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
        *static_cast<std::optional<unsigned>*>(data) = mnl_attr_get_u32(attribute);
    return MNL_CB_OK;
}

int routeReply(const nlmsghdr* header, void* data) {
    // Attributes begin after the rtmsg header, hence the offset.
    mnl_attr_parse(header, sizeof(rtmsg), routeAttribute, data);
    return MNL_CB_OK;
}

}  // namespace

Result<unsigned> routeInterface(in_addr destination) {
    mnl_socket* socket = mnl_socket_open(NETLINK_ROUTE);
    if (!socket) return std::unexpected(posixError(errno));
    std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> owned(socket, mnl_socket_close);
    // The kernel picks the port ID, which is read back below to check that replies belong to this
    // socket.
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(posixError(errno));

    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = RTM_GETROUTE;
    // Without NLM_F_DUMP this is a lookup of one destination, as in "ip route get", not a listing
    // of the table.
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = 1;
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    // All 32 bits of the address count, so the question is about a single host.
    route->rtm_dst_len = 32;
    mnl_attr_put(header, RTA_DST, sizeof destination, &destination);
    if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) return std::unexpected(posixError(errno));

    std::optional<unsigned> oif;
    const unsigned portID = mnl_socket_get_portid(socket);
    while (true) {
        const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(posixError(errno));
        // Sequence 1 and the port ID must match the request. A netlink error message makes this
        // call return -1 with errno set.
        const int r = mnl_cb_run(buffer.data(), static_cast<size_t>(n), 1, portID, routeReply, &oif);
        if (r < 0) return std::unexpected(posixError(errno));  // the kernel's refusal: no route
        // A single route reply has no end message after it, so finding the interface must end the
        // loop; another receive would wait for data that does not come.
        if (r == MNL_CB_STOP || oif) break;
    }
    // A reply that names no output interface is reported as an unreachable network.
    if (!oif) return std::unexpected(posixError(ENETUNREACH));
    return *oif;
}

std::optional<std::string> interfaceName(unsigned ifindex) {
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(ifindex, name)) return std::nullopt;
    return std::string(name);
}

std::optional<unsigned> interfaceIndex(const std::string& name) {
    const unsigned index = if_nametoindex(name.c_str());
    // Interface indexes start at 1, so 0 can only mean failure.
    if (index == 0) return std::nullopt;
    return index;
}

std::optional<std::string> readTextFile(const char* path) {
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads at most 1048576 bytes (1 MiB). An empty file gives an empty string, unlike one that
    // cannot be opened, which gives none.
    return file.read(1 << 20).toStdString();
}

std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace tavi::cli
