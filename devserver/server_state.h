#pragma once
// What the listeners of one server process share: accounts, fault switches,
// settings, the TUN device and the one running tunnel session. Used only on
// the io_context's thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "devserver/account_store.h"
#include "devserver/faults.h"
#include "devserver/outbox.h"
#include "devserver/tunnel_session.h"

namespace tavi::devserver {

struct ServerState {
    AccountStore accounts;
    Faults faults;
    std::filesystem::path catalogPath;
    Outbox outbox;
    std::optional<boost::asio::posix::stream_descriptor> tun;
    std::shared_ptr<TunnelSession> tunnel;  // the newest session; one at a time
    std::optional<std::filesystem::path> repository;  // published under /apt/

    // A newly accepted session replaces the running one.
    void activate(std::shared_ptr<TunnelSession> session) {
        if (tunnel) tunnel->close("replaced by a new session");
        tunnel = std::move(session);
    }
    // A revoked device loses its running tunnel.
    void deviceRevoked(const std::string& deviceId) {
        if (tunnel && tunnel->plan().deviceId == deviceId) tunnel->close("device revoked");
    }
};

}  // namespace tavi::devserver
