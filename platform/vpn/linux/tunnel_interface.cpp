/*
 * Builds and tears down the tunnel's interface in steps that end in callbacks. apply() opens the
 * TUN device, configures it over rtnetlink, waits for the resolver and then calls bringUp(); a
 * failure on the way discards the device before the caller hears of it. apply() and clear() each
 * take a new generation_, and their callbacks compare it to learn whether a later call has
 * overtaken them. generation_ and device_ have no lock, so calls and callbacks must not run
 * concurrently.
 */
#include "platform/vpn/linux/tunnel_interface.h"

#include <net/if.h>

#include <boost/asio/post.hpp>

#include "platform/vpn/linux/posix_error.h"
#include "platform/vpn/linux/rt_netlink.h"

namespace tavi::vpn {

std::shared_ptr<TunnelInterface> TunnelInterface::create(boost::asio::any_io_executor executor, std::string name,
                                                         std::chrono::milliseconds resolverTimeout) {
    // The constructor is private, which rules out make_shared. The object must live in a
    // shared_ptr because the callbacks use weak_from_this().
    return std::shared_ptr<TunnelInterface>(new TunnelInterface(std::move(executor), std::move(name), resolverTimeout));
}

TunnelInterface::TunnelInterface(boost::asio::any_io_executor executor, std::string name,
                                 std::chrono::milliseconds resolverTimeout)
    : executor_(executor), name_(std::move(name)), resolver_(ResolvedLink::create(executor, resolverTimeout)) {}

void TunnelInterface::setResolverReappliedHandler(std::function<void(Result<void>)> handler) {
    resolver_->setReappliedHandler(std::move(handler));
}

// Needs device_ to be set. Stops at the first step that fails and undoes nothing itself: apply()
// then discards the device, and the earlier steps go with it.
Result<void> TunnelInterface::configureLink(const InterfaceSettings& settings) {
    auto netlink = RtNetlink::open();
    if (!netlink) return std::unexpected(netlink.error());
    const unsigned index = device_->ifindex();
    // No IPv6 on the tunnel: no link-local address, no router solicitations.
    // ip link set dev tavi0 addrgenmode none
    if (auto r = netlink->disableIPv6Addresses(index); !r) return r;
    // ip link set dev tavi0 mtu 1280 txqueuelen 2000
    if (auto r = netlink->setMTU(index, settings.mtu, kTransmitQueueLength); !r) return r;
    // ip addr add 10.77.0.2/32 peer 10.77.0.1 dev tavi0
    if (auto r = netlink->addAddress(index, settings.address, settings.peer, settings.addressPrefix); !r) return r;
    return ok();
}

Result<void> TunnelInterface::bringUp(const InterfaceSettings& settings) {
    auto netlink = RtNetlink::open();
    if (!netlink) return std::unexpected(netlink.error());
    const unsigned index = device_->ifindex();
    // ip link set dev tavi0 up
    if (auto r = netlink->setUp(index, true); !r) return r;
    // Routes wait for the link to be up, since the kernel refuses a route through a link that is
    // down.
    for (const auto& route : settings.routes) {
        // ip route replace 198.18.0.0/15 dev tavi0   (and 10.77.0.1/32)
        if (auto r = netlink->replaceRoute(index, route.destination, route.prefixLength); !r) return r;
    }
    return ok();
}

void TunnelInterface::discardDevice() {
    if (!device_) return;
    // Read before the reset below, because the delete still needs the index.
    const unsigned index = device_->ifindex();
    device_->close();  // a non-persistent TUN goes with its last fd; the delete is for certainty
    device_.reset();
    if (auto netlink = RtNetlink::open()) (void)netlink->deleteLink(index);  // ENODEV: already gone
}

void TunnelInterface::apply(const InterfaceSettings& settings, Completion completion) {
    const std::uint64_t generation = ++generation_;
    auto weak = weak_from_this();
    // An overtaken apply() ends here without calling its completion. On failure the resolver
    // revert is started while the device still exists, and its outcome is ignored: the caller gets
    // the first error.
    auto finish = [weak, generation, completion](Result<void> result) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        if (!result) {
            if (self->device_) self->resolver_->revert(static_cast<int>(self->device_->ifindex()), [](Result<void>) {});
            self->discardDevice();
        }
        completion(result);
    };
    // Posted so that the completion does not run inside apply(). The posted handler holds only
    // finish, with its weak pointer, so it may outlive this object.
    auto fail = [this, finish](Error error) {
        boost::asio::post(executor_, [finish, error] { finish(std::unexpected(error)); });
    };

    if (!device_) {
        auto device = TunDevice::open(executor_, name_);
        if (!device) return fail(device.error());
        device_ = *device;
    }
    if (auto r = configureLink(settings); !r) return fail(r.error());

    // resolved is configured while the link is still down, then it comes up with its routes.
    LinkDNSConfiguration dns{static_cast<int>(device_->ifindex()), settings.dnsServers, settings.matchDomains};
    // A clear() may have discarded the device while the resolver was working, hence the check of
    // device_ before bringUp().
    resolver_->configure(std::move(dns), [weak, settings, finish](Result<void> result) {
        auto self = weak.lock();
        if (!self) return;
        if (result && self->device_) result = self->bringUp(settings);
        finish(result);
    });
}

void TunnelInterface::clear(Completion completion) {
    const std::uint64_t generation = ++generation_;
    if (!device_) {
        boost::asio::post(executor_, [completion] { completion(ok()); });
        return;
    }
    const int index = static_cast<int>(device_->ifindex());
    resolver_->revert(index, [weak = weak_from_this(), generation, completion](Result<void> result) {
        auto self = weak.lock();
        if (!self) return;
        // When an apply() came in meanwhile, the device is now its own and stays. The completion
        // is called either way, and a failed revert does not keep the device.
        if (self->generation_ == generation) self->discardDevice();
        completion(result);
    });
}

void TunnelInterface::removeStale(boost::asio::any_io_executor executor, const std::string& name, Completion completion) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) {
        boost::asio::post(executor, [completion] { completion(ok()); });
        return;
    }
    auto resolver = ResolvedLink::create(executor, std::chrono::seconds(2));
    // The lambda holds the local resolver, which keeps it alive until the revert ends. The link is
    // deleted even when the revert failed; that error is still reported unless a netlink error
    // replaces it.
    resolver->revert(static_cast<int>(index), [resolver, index, completion](Result<void> reverted) {
        Result<void> result = reverted;
        // ip link del dev tavi0   (its routes and addresses go with it)
        if (auto netlink = RtNetlink::open(); !netlink)
            result = std::unexpected(netlink.error());
        else if (auto deleted = netlink->deleteLink(index); !deleted && deleted.error().code != ENODEV)
            result = deleted;
        completion(result);
    });
}

}  // namespace tavi::vpn
