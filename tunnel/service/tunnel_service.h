#pragma once
// The VPN framework's part, played by tavitunnel: the saved configurations,
// the provider it starts and stops with exactly the saved protocol and the
// given options, the status of the tunnel, and provider messages. Requests
// arrive as the socket's JSON objects; replies go to the given callback.
//
// Status: disconnected -> connecting on an accepted start -> connected when
// the provider answers without error (a refused start: interface cleared,
// then disconnected) -> disconnecting on stop or cancel -> disconnected once
// the provider's stop has completed and the interface is cleared. Only one
// configuration's tunnel is up at a time (the device has one fixed name).
//
// The error that ended the last session (a refused start, a start cut short
// by a stop while connecting, a provider's cancel) is kept until the next
// session ends, for the application to ask for, as the system framework's
// last disconnect error; a stop asked for once connected leaves none. Only
// the error's domain, code and description: start options (the access key)
// are never part of it.
//
// Everything runs on one io_context thread; the provider is made at the
// first start and kept, so provider messages keep working after a stop.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "platform/vpn/linux/linux_tunnel_provider_host.h"
#include "platform/vpn/packet_tunnel_provider_base.h"
#include "platform/vpn/vpn_status.h"
#include "tunnel/service/configuration_store.h"

namespace tavi::service {

class TunnelService : public std::enable_shared_from_this<TunnelService> {
public:
    using Reply = std::function<void(Result<nlohmann::ordered_json>)>;
    // Called after every status change, with the configuration it concerns.
    using StatusListener = std::function<void(vpn::VPNStatus status, const std::string& identifier)>;

    TunnelService(boost::asio::io_context& io, ConfigurationStore store, vpn::ProviderFactory factory,
                  std::shared_ptr<vpn::LinuxTunnelProviderHost> host);
    // Waits for the saves and removals still being written.
    ~TunnelService();

    void setStatusListener(StatusListener listener) { listener_ = std::move(listener); }

    // One request {"id", "op", ...}; `reply` is called once with the result
    // object or an error (the id is the caller's business). Saves and
    // removals answer once they are written; a caller that needs its later
    // requests to see them sends those after the answer (the socket does so
    // for each connection).
    void handle(const nlohmann::json& request, Reply reply);

    vpn::VPNStatus status() const { return status_; }
    const std::optional<Error>& lastDisconnectError() const { return lastDisconnectError_; }
    const std::string& activeIdentifier() const { return activeIdentifier_; }
    bool tunnelActive() const;

    // Stops a running tunnel (service shutdown); `done` once it is down.
    void shutdown(std::function<void()> done);

    // How long a provider may take to finish a stop before the service
    // clears the interface itself.
    static constexpr std::chrono::seconds kStopTimeout{10};

private:
    void dispatch(const nlohmann::json& request, Reply reply);
    void hello(Reply reply);
    void loadAll(Reply reply);
    void save(const nlohmann::json& request, Reply reply);
    void remove(const nlohmann::json& request, Reply reply);
    void start(const nlohmann::json& request, Reply reply);
    void stop(const nlohmann::json& request, Reply reply);
    void message(const nlohmann::json& request, Reply reply);

    void setStatus(vpn::VPNStatus status);
    void startAnswered(std::uint64_t generation, std::optional<Error> error);
    void cancelled(std::optional<Error> error);
    // Asks the provider to stop, then clears the interface: disconnected.
    void stopTunnel(vpn::StopReason reason, std::function<void()> done = nullptr);
    void finishStop(std::uint64_t generation);

    boost::asio::io_context& io_;
    ConfigurationStore store_;
    vpn::ProviderFactory factory_;
    std::shared_ptr<vpn::LinuxTunnelProviderHost> host_;
    std::shared_ptr<vpn::PacketTunnelProviderBase> provider_;
    StatusListener listener_;

    vpn::VPNStatus status_ = vpn::VPNStatus::disconnected;
    std::string activeIdentifier_;
    std::optional<Error> endingError_;          // of the session on its way down
    std::optional<Error> lastDisconnectError_;  // of the last session that ended
    std::uint64_t generation_ = 0;  // one per accepted start; late answers of earlier ones are dropped
    boost::asio::steady_timer stopTimer_;
    std::vector<std::function<void()>> stopWaiters_;
    // Saves and removals are written here, one at a time and in order, so the
    // file's encoding and fsyncs never hold up the loop that relays packets.
    boost::asio::thread_pool storeWriter_{1};
};

}  // namespace tavi::service
