#pragma once
// A plain client of the service's socket for tests: frames JSON requests,
// reads replies and events with a deadline, and can send raw bytes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/vpn/socket_protocol/message_frame.h"

namespace tavi::test {

class SocketTestClient {
public:
    // Connects; -errno in connectError() on failure.
    explicit SocketTestClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) connectError_ = -errno;
    }
    ~SocketTestClient() { ::close(fd_); }
    SocketTestClient(const SocketTestClient&) = delete;
    SocketTestClient& operator=(const SocketTestClient&) = delete;

    bool connected() const { return connectError_ == 0; }

    // The process at the other end (the service itself, whatever started it).
    pid_t peerPid() const {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0) return -1;
        return credentials.pid;
    }
    int connectError() const { return connectError_; }

    bool sendRaw(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const nlohmann::json& message) {
        const std::string body = message.dump();
        auto header = vpn::encodeFrameHeader(static_cast<std::uint32_t>(body.size()));
        return sendRaw(std::string(header.begin(), header.end()) + body);
    }

    // The next message, none on timeout or a closed connection.
    std::optional<nlohmann::json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string header, body;
        if (!readExactly(header, 4, timeout)) return std::nullopt;
        const auto length = vpn::decodeFrameHeader(reinterpret_cast<const std::uint8_t*>(header.data()));
        if (!readExactly(body, length, timeout)) return std::nullopt;
        auto json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        return json;
    }

    // The reply with this id, skipping events (kept in `events`).
    std::optional<nlohmann::json> reply(std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        while (auto message = receive(timeout)) {
            if (message->contains("event")) {
                events.push_back(*message);
                continue;
            }
            if ((*message)["id"] == id) return message;
        }
        return std::nullopt;
    }

    std::optional<nlohmann::json> request(nlohmann::json message) {
        const std::int64_t id = ++lastId_;
        message["id"] = id;
        if (!send(message)) return std::nullopt;
        return reply(id);
    }

    // The next status event's value (events already received first).
    std::optional<int> nextStatus(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!events.empty()) {
            auto event = events.front();
            events.erase(events.begin());
            return event["status"].get<int>();
        }
        while (auto message = receive(timeout))
            if (message->contains("event")) return (*message)["status"].get<int>();
        return std::nullopt;
    }

    // True when the service closed the connection (EOF) within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string ignored;
        while (readExactly(ignored, 1, timeout)) ignored.clear();
        return eof_;
    }

    // True when the service closed the connection within the timeout, found
    // without reading: replies it still has waiting stay unread.
    bool hungUp(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
    }

    std::vector<nlohmann::json> events;

private:
    bool readExactly(std::string& out, std::size_t size, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[65536];
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
    int connectError_ = 0;
    std::int64_t lastId_ = 0;
    bool eof_ = false;
};

}  // namespace tavi::test
