#pragma once
// The VPN framework's part played inside one process: saved configurations
// (in memory), the provider made for a configuration and started with exactly
// the saved protocol and the given options, the status of each configuration
// with a notification after every change, and provider messages. The virtual
// interface is a FakeTunnelInterface that tests drive.
//
// The provider runs on an Asio io_context thread the framework owns: every
// entry point is called there, and so are the completions and notification
// handlers the framework itself calls. The application side may be used from
// any thread.
//
// Status: disconnected -> connecting on an accepted start -> connected when the
// provider answers without error (disconnected with an error) ->
// disconnecting on stop or cancel -> disconnected once the provider's stop
// completes. One provider object per configuration, made at its first start
// and kept (a later start of the same configuration reaches the same object).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "platform/vpn/fake_tunnel_interface.h"
#include "platform/vpn/packet_tunnel_provider_base.h"
#include "platform/vpn/vpn_errors.h"
#include "platform/vpn/vpn_framework.h"

namespace tavi::vpn {

class InProcessVPNFramework final : public VPNFramework {
public:
    // Makes the provider for a configuration's first start; `context` is the
    // framework's own io_context (for the provider's queues and connections).
    using Factory = std::function<std::shared_ptr<PacketTunnelProviderBase>(
        std::shared_ptr<TunnelProviderHost> host, boost::asio::io_context& context)>;

    explicit InProcessVPNFramework(Factory factory);
    // Releases the providers on the framework's thread, then stops it.
    ~InProcessVPNFramework() override;
    InProcessVPNFramework(const InProcessVPNFramework&) = delete;
    InProcessVPNFramework& operator=(const InProcessVPNFramework&) = delete;

    // VPNFramework
    void loadAllFromPreferences(LoadAllCompletion completion) override;
    std::shared_ptr<TunnelProviderManager> makeTunnelProviderManager() override;
    StatusObservation observeStatusChange(std::function<void()> handler) override;

    boost::asio::io_context& ioContext();
    FakeTunnelInterface& tunnelInterface();

    // While set, loadAll, save, load and remove fail with `error`.
    void failPreferences(std::optional<Error> error);
    // While set, startVPNTunnel is refused with `error`.
    void refuseStarts(std::optional<Error> error);

    // Waits until `connection` reports `status`; false on timeout.
    bool waitForStatus(const VPNConnection& connection, VPNStatus status,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavi::vpn
