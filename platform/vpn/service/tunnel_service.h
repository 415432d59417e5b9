#pragma once
// The VPN framework's part, played by tavitunnel: the saved configurations
// and the tunnel (a TunnelLifecycle, started with exactly the saved protocol
// and the given options), reached through the socket's requests. Requests
// arrive as JSON objects; replies go to the given callback. Everything runs
// on one io_context thread; only the store's writes leave it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "platform/vpn/service/configuration_store.h"
#include "platform/vpn/service/tunnel_lifecycle.h"

namespace tavi::service {

class TunnelService {
public:
    using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

    // `tunnel` runs on `io`.
    TunnelService(boost::asio::io_context& io, ConfigurationStore store, std::shared_ptr<vpn::TunnelLifecycle> tunnel);
    // Waits for the saves and removals still being written.
    ~TunnelService();

    // Called after every status change, with the configuration it concerns.
    void setStatusListener(vpn::TunnelLifecycle::StatusListener listener) {
        tunnel_->setStatusListener(std::move(listener));
    }

    // One request {"id", "op", ...}; `reply` is called once with the result
    // object or an error (the id is the caller's business). Saves and
    // removals answer once they are written; a caller that needs its later
    // requests to see them sends those after the answer (the socket does so
    // for each connection).
    void handle(const nlohmann::json& request, Reply reply);

    bool tunnelActive() const { return tunnel_->tunnelActive(); }

    // Stops a running tunnel (service shutdown); `done` once it is down.
    void shutdown(std::function<void()> done) { tunnel_->shutdown(std::move(done)); }

private:
    void hello(Reply reply);
    void loadAll(Reply reply);
    void save(const nlohmann::json& request, Reply reply);
    void remove(const nlohmann::json& request, Reply reply);
    void start(const nlohmann::json& request, Reply reply);
    void stop(const nlohmann::json& request, Reply reply);
    void message(const nlohmann::json& request, Reply reply);

    boost::asio::io_context& io_;
    ConfigurationStore store_;
    std::shared_ptr<vpn::TunnelLifecycle> tunnel_;
    // Saves and removals are written here, one at a time and in order, so the
    // file's encoding and fsyncs never hold up the loop that relays packets.
    boost::asio::thread_pool storeWriter_{1};
};

}  // namespace tavi::service
