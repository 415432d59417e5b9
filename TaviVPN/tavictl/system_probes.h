#pragma once
// What tavictl asks the running system, without root: systemd-resolved's
// answer for a name and its per-link DNS (D-Bus, sd-bus on the system bus;
// DBUS_SYSTEM_BUS_ADDRESS is honoured), the kernel's route for an address
// (rtnetlink over libmnl), and whether a bus name has an owner. Each call is
// synchronous and bounded: tavictl asks once and prints.

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tavi::cli {

// resolvectl query --type=A HOST: the addresses and the link each came from.
struct ResolvedAnswer {
    struct Address {
        int ifindex = 0;  // 0: not tied to a link
        in_addr address{};
    };
    std::vector<Address> addresses;
};
Result<ResolvedAnswer> resolveWithResolved(const std::string& host);

// resolvectl status LINK: the DNS servers, domains and default-route flag
// resolved holds for the link.
struct LinkDNS {
    struct Domain {
        std::string name;
        bool routingOnly = false;
    };
    std::vector<in_addr> servers;
    std::vector<Domain> domains;
    bool defaultRoute = true;
};
Result<LinkDNS> resolvedLink(int ifindex);

// busctl call org.freedesktop.DBus ... NameHasOwner NAME (system bus)
Result<bool> systemBusNameHasOwner(const std::string& name);

// systemctl show -p LoadState,ActiveState UNIT, over systemd's D-Bus API.
struct UnitState {
    std::string loadState;    // "loaded", "not-found", ...
    std::string activeState;  // "active", "inactive", "failed", ...
};
Result<UnitState> systemdUnitState(const std::string& unit);

// ip route get ADDRESS: the outgoing interface's index.
Result<unsigned> routeInterface(in_addr destination);

// if_indextoname / if_nametoindex; none when there is no such link.
std::optional<std::string> interfaceName(unsigned ifindex);
std::optional<unsigned> interfaceIndex(const std::string& name);

std::string addressText(in_addr address);

// The first MiB of a small system file (/etc/resolv.conf, /etc/group); none
// when it cannot be read.
std::optional<std::string> readTextFile(const char* path);

}  // namespace tavi::cli
