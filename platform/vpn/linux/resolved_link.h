#pragma once
// Per-link DNS through systemd-resolved's D-Bus API (org.freedesktop.resolve1)
// on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured), with sd-bus driven
// by the Asio event loop. For a split tunnel the link gets routing-only
// domains and is never the default route; domains and default route are set
// before the servers, as resolved's documentation for VPNs asks. Every call is
// bounded by a time-out and its reply checked. When resolved restarts while a
// link is configured, the configuration is applied again.

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "shared/error.h"

namespace tavi::vpn {

struct LinkDNSConfiguration {
    int ifindex = 0;
    std::vector<in_addr> servers;
    std::vector<std::string> routingDomains;  // "match domains without search"
};

class ResolvedLink : public std::enable_shared_from_this<ResolvedLink> {
public:
    using Completion = std::function<void(Result<void>)>;

    static std::shared_ptr<ResolvedLink> create(boost::asio::any_io_executor executor,
                                                std::chrono::milliseconds callTimeout = std::chrono::seconds(5));
    ~ResolvedLink();

    // SetLinkDomains, SetLinkDefaultRoute(false), SetLinkDNS, in this order;
    // the first failure ends the sequence. Remembered for resolved restarts.
    void configure(LinkDNSConfiguration configuration, Completion completion);
    // RevertLink; forgets the remembered configuration.
    void revert(int ifindex, Completion completion);

    // Called after each re-application that follows a resolved restart (tests).
    void setReappliedHandler(std::function<void(Result<void>)> handler) { reapplied_ = std::move(handler); }

private:
    struct Bus;
    explicit ResolvedLink(boost::asio::any_io_executor executor, std::chrono::milliseconds callTimeout);

    Result<void> connect();
    void runSteps(std::shared_ptr<std::vector<std::function<int(void*)>>> steps, std::size_t index,
                  Completion completion);
    void call(const char* method, std::function<int(void*)> append, Completion completion);
    void onResolvedOwnerChanged(bool present);

    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds callTimeout_;
    std::shared_ptr<Bus> bus_;
    std::optional<LinkDNSConfiguration> configured_;
    std::function<void(Result<void>)> reapplied_;
};

}  // namespace tavi::vpn
