#pragma once
// The framework's side of the tunnel: one provider, made at the first start
// and kept (provider messages reach it after its tunnel has ended), started
// with the saved configuration's protocol and the given options, and stopped;
// the status, and why the last session ended. tavitunnel and the in-process
// framework both drive their tunnel through this one class.
//
// Status: disconnected -> connecting on an accepted start -> connected when
// the provider answers without error (a refused start: interface cleared,
// then disconnected) -> disconnecting on stop or cancel -> disconnected once
// the provider's stop has completed (or kStopTimeout has passed) and the
// interface is cleared. Clearing is the provider's job; the lifecycle clears
// only what the provider may have left (settings asked for and not cleared
// since). Only one configuration's tunnel is up at a time.
//
// The error that ended the last session (a refused start, a start cut short
// by a stop while connecting, a provider's cancel) is kept until the next
// session ends, as the framework's last disconnect error; a stop asked for
// once connected leaves none. Start options (the access key) are never part
// of it.
//
// Threads: everything, including the status listener, runs on the one thread
// that runs `executor`; no locks. The host (the virtual interface) answers on
// that thread too, and reports the provider's cancels by calling
// cancelTunnel() there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/vpn/packet_tunnel_provider_base.h"
#include "platform/vpn/vpn_status.h"
#include "shared/error.h"

namespace tavi::vpn {

class TunnelLifecycle : public std::enable_shared_from_this<TunnelLifecycle> {
public:
    // Called after every status change, with the configuration it concerns.
    using StatusListener = std::function<void(VPNStatus status, const std::string& identifier)>;
    // Why a tunnel did not start or failed, for the journal (one line; the
    // provider's errors never hold the key).
    using Journal = std::function<void(const std::string& line)>;

    // How long a provider may take to finish a stop before the framework
    // clears the interface itself.
    static constexpr std::chrono::seconds kStopTimeout{10};

    // `host` is the virtual interface the provider's settings and packets go
    // to; the provider sees it with the started configuration's protocol.
    TunnelLifecycle(boost::asio::any_io_executor executor, std::shared_ptr<TunnelProviderHost> host,
                    ProviderFactory factory, std::chrono::steady_clock::duration stopTimeout = kStopTimeout);

    void setStatusListener(StatusListener listener) { listener_ = std::move(listener); }
    void setJournal(Journal journal) { journal_ = std::move(journal); }

    // A start of the saved configuration `identifier`. Refused when another
    // configuration's tunnel is up, or this one's is still stopping; nothing
    // to do when it is up or on its way. Connecting once it returns; the
    // provider's start entry is called from the loop after that.
    Result<void> start(const std::string& identifier, std::optional<TunnelProviderProtocol> protocol,
                       std::optional<StartOptions> options);
    // Stops `identifier`'s tunnel if it is up or on its way.
    void stop(const std::string& identifier, StopReason reason);
    // The provider's cancelTunnelWithError: its running tunnel ends.
    void cancelTunnel(std::optional<Error> error);
    // To the provider's message entry; `completion` runs on the loop (at once,
    // with no data, while no provider has been started).
    void message(Bytes bytes, MessageCompletion completion);
    // Stops a running tunnel (the framework going away); `done` once it is down.
    void shutdown(std::function<void()> done);

    VPNStatus status() const { return status_; }
    bool tunnelActive() const { return isActive(status_); }
    const std::string& activeIdentifier() const { return activeIdentifier_; }
    const std::optional<Error>& lastDisconnectError() const { return lastDisconnectError_; }

private:
    class ProviderView;

    void setStatus(VPNStatus status);
    void startAnswered(std::uint64_t generation, std::optional<Error> error);
    // Asks the provider to stop, then clears the interface: disconnected.
    void stopTunnel(StopReason reason, std::function<void()> done = nullptr);
    void finishStop(std::uint64_t generation);
    // Clears what the provider may have left on the interface, then `then`
    // on the loop (at once when it left nothing).
    void clearInterface(std::function<void()> then);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<ProviderView> view_;  // the host as the provider sees it
    ProviderFactory factory_;
    std::shared_ptr<PacketTunnelProviderBase> provider_;
    StatusListener listener_;
    Journal journal_;

    VPNStatus status_ = VPNStatus::disconnected;
    std::string activeIdentifier_;
    std::optional<Error> endingError_;          // of the session on its way down
    std::optional<Error> lastDisconnectError_;  // of the last session that ended
    std::uint64_t generation_ = 0;  // one per accepted start; late answers of earlier ones are dropped
    const std::chrono::steady_clock::duration stopTimeout_;
    boost::asio::steady_timer stopTimer_;
    std::vector<std::function<void()>> stopWaiters_;
};

}  // namespace tavi::vpn
