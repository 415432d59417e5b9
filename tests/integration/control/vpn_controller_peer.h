#pragma once
// The server side for the VPN controller tests, on a thread of its own: the
// TLS test peer on loopback port 443 answers catalog requests with 503 and a
// tunnel upgrade with 101 and the welcome of the fixed plan; the test then
// writes frames into the tunnel.

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/server_tables.h"
#include "tests/support/provider/tunnel_fixtures.h"
#include "tests/support/tls_peer/tls_test_peer.h"

namespace tavi::test {

// The test CA (one a process) and the tunnel's host name, which the test's
// private network maps to loopback.
inline TestCertificateAuthority& controlAuthority() {
    static TestCertificateAuthority ca;
    return ca;
}

inline const std::string& controlTunnelHost() {
    static const std::string host = *serverHost("de-1");
    return host;
}

class VPNControllerPeer {
public:
    VPNControllerPeer() : peer_(controlAuthority().issue({controlTunnelHost()})), thread_([this] { serve(); }) {}
    ~VPNControllerPeer() {
        stop_ = true;
        thread_.join();
    }

    // The upgrade request of the latest tunnel (waits up to 10 s for one).
    std::string upgradeRequest() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return tunnel_ != nullptr; });
        return request_;
    }

    // Writes `frame` `count` times into the latest tunnel.
    void sendInbound(const std::vector<std::uint8_t>& frame, int count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return tunnel_ != nullptr; });
        if (!tunnel_) return;
        std::vector<std::uint8_t> all;
        for (int i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
        tunnel_->write(all);
    }

private:
    void serve() {
        while (!stop_) {
            auto accepted = peer_.accept(std::chrono::milliseconds(200));
            if (!accepted) {  // time-out, or a client that refused the handshake
                if (accepted.error().find("no client") == std::string::npos)
                    std::fprintf(stderr, "test peer: %s\n", accepted.error().c_str());
                continue;
            }
            try {
                auto session = std::move(*accepted);
                session->setTimeout(std::chrono::seconds(5));
                const std::string request = session->readRequest();
                if (request.starts_with("GET ")) {
                    session->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    session->close();
                    continue;
                }
                auto reply = vpn::toBytes("HTTP/1.1 101 Switching Protocols\r\n\r\n");
                const auto welcome = frame(welcomeJSON().dump());
                reply.insert(reply.end(), welcome.begin(), welcome.end());
                session->write(reply);
                std::lock_guard lock(mutex_);
                request_ = request;
                tunnel_ = std::move(session);
                changed_.notify_all();
            } catch (const std::exception&) {
                // A client that went away mid-request: serve the next one.
            }
        }
    }

    TlsTestPeer peer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<TlsPeerSession> tunnel_;
    std::string request_;
    std::thread thread_;
};

}  // namespace tavi::test
