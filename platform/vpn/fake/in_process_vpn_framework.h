#pragma once
// The VPN framework played inside one process, for tests: saved
// configurations in memory, managers and sessions usable from any thread, and
// the tunnel itself run by the same TunnelLifecycle as tavitunnel's (one
// provider in all, the same status sequence, last disconnect error and stop
// timeout). The virtual interface is a FakeTunnelInterface that tests drive.
//
// The lifecycle and the provider run on an Asio io_context thread the
// framework owns: every entry point is called there, and so are the
// completions and notification handlers the framework itself calls. A stop
// or a provider's cancel asked for from another thread has been taken by the
// lifecycle when the call returns (the status already says disconnecting).
//
// Differences from tavitunnel are the test hooks only: failPreferences,
// refuseStarts, waitForStatus.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "platform/vpn/fake/fake_tunnel_interface.h"
#include "platform/vpn/packet_tunnel_provider_base.h"
#include "platform/vpn/vpn_errors.h"
#include "platform/vpn/vpn_framework.h"

namespace tavi::vpn {

class InProcessVPNFramework final : public VPNFramework {
public:
    // Makes the provider at the first start; `context` is the framework's own
    // io_context (for the provider's queues and connections).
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
