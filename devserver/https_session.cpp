/*
 * Carries one accepted TLS connection through a chain of asynchronous steps: handshake, then read,
 * answer and read again for as long as responses keep the connection alive, then a TLS shutdown.
 * Each pending operation holds a shared reference to the session, so the session lives exactly as
 * long as some step is outstanding. One timer, re-armed as the phases change, bounds them by
 * closing the socket, which makes the outstanding operation fail. A tunnel upgrade that passes its
 * checks leaves the chain: stream, buffered bytes and slot move into a TunnelSession, and this
 * object ends.
 */
#include "devserver/https_session.h"

#include <iostream>
#include <string_view>

#include <boost/asio/ssl/error.hpp>

#include "devserver/api_handler.h"
#include "devserver/catalog_file.h"
#include "devserver/static_files.h"
#include "devserver/welcome.h"
#include "shared/server_tables.h"

namespace tavi::devserver {
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr std::string_view kTunnelPrefix = "/v1/tunnel/";
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
// Runs from the start of a read until the next read or the shutdown, so it also covers handling
// the request and writing its response.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
// A larger body makes the read fail, and the connection is shut down without a response.
constexpr std::size_t kBodyLimit = 64 * 1024;
}  // namespace

HttpsSession::HttpsSession(net::ip::tcp::socket socket, net::ssl::context& tls, ServerState& state,
                           std::shared_ptr<void> slot)
    : stream_(std::move(socket), tls), deadline_(stream_.get_executor()), state_(state), slot_(std::move(slot)) {
    // Hundreds of mostly idle API connections need not hold 128 KiB each.
    stream_.releaseBuffersWhenIdle(true);
    // The client may already be gone; the error_code overload keeps that from throwing, and the
    // log shows "?".
    beast::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "?" : endpoint.address().to_string();
}

// Replaces the current deadline. Needs a session already owned by a shared_ptr: called from the
// constructor, the weak reference would be empty and the deadline would do nothing.
void HttpsSession::expireAfter(std::chrono::steady_clock::duration timeout) {
    deadline_.expires_after(timeout);
    // Held weakly: a session whose operations are all done goes away, and
    // its socket with it, without waiting for its deadline. The generation
    // tells a deadline that expired just as it was replaced from the new one.
    deadline_.async_wait([weak = weak_from_this(), generation = ++deadlineGeneration_](beast::error_code ec) {
        const auto self = weak.lock();
        // Example: the handshake deadline has generation 1 and its handler is already queued when
        // readRequest arms generation 2; 1 != 2, so the old handler leaves the socket open.
        if (ec || !self || generation != self->deadlineGeneration_) return;
        // Set before the close, so that the handler of the operation it aborts can tell a timeout
        // from a network error.
        self->timedOut_ = true;
        beast::error_code ignored;
        self->stream_.socket().close(ignored);
    });
}

void HttpsSession::run() {
    expireAfter(kHandshakeTimeout);
    stream_.async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            // A port probe that connects and leaves is not worth a line.
            if (self->timedOut_) {
                std::cerr << "devserver: " << self->peer_ << " TLS handshake: timed out\n";
            } else if (ec != net::ssl::error::stream_truncated && ec != net::error::eof) {
                std::cerr << "devserver: " << self->peer_ << " TLS handshake: " << ec.message() << '\n';
            }
            // Starting no further operation drops the last reference, and the socket closes with
            // the session.
            return;
        }
        self->readRequest();
    });
}

void HttpsSession::readRequest() {
    // A parser reads a single message, so each request gets a new one. buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    expireAfter(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

void HttpsSession::onRequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated) return shutdown();
    if (ec) {
        if (!timedOut_) std::cerr << "devserver: " << peer_ << " read: " << ec.message() << '\n';
        return shutdown();
    }
    Request request = parser_->release();
    // A view into request, valid only while request stays in place; upgradeTunnel therefore takes
    // its own view after the move.
    const std::string_view target(request.target().data(), request.target().size());
    if (target.starts_with(kTunnelPrefix)) return upgradeTunnel(std::move(request));
    if (state_.repository && target.starts_with(kRepositoryPrefix)) {
        Response response = serveRepository(request, *state_.repository);
        std::cerr << "devserver: " << peer_ << ' ' << request.method_string() << ' ' << target << ' '
                  << response.result_int() << '\n';
        return respond(std::move(response));
    }

    ApiContext context{state_.accounts, state_.faults, state_.catalogPath, state_.outbox,
                       [this](const std::string& id) { state_.deviceRevoked(id); }};
    Response response = handleApi(request, context);
    std::cerr << "devserver: " << peer_ << ' ' << request.method_string() << ' ' << target << ' '
              << response.result_int() << '\n';
    respond(std::move(response));
}

void HttpsSession::upgradeTunnel(Request request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string serverId(target.substr(kTunnelPrefix.size()));
    const auto refuse = [&](unsigned status, const std::string& text) {
        std::cerr << "devserver: " << peer_ << " tunnel " << serverId << " refused: " << status << '\n';
        respond(errorResponse(status, text, request.version(), false));
    };

    // The order of the checks decides the answer: the upgrade fault comes before the access key,
    // so it applies even to a request with a bad key.
    if (request.method() != http::verb::post ||
        std::string_view(request[http::field::upgrade]) != kUpgradeToken) {
        return refuse(400, "Некорректный запрос");
    }
    if (!serverNames().contains(serverId)) return refuse(404, "Сервер не найден");
    if (state_.faults.upgradeStatus != 0) return refuse(state_.faults.upgradeStatus, "Доступ отклонён");
    const auto deviceId = state_.accounts.deviceForAccessKey(bearerToken(request));
    if (!deviceId) return refuse(401, "Доступ отклонён");

    // Done before the tunnel session starts, while a failure can still be answered with an
    // ordinary HTTP status.
    auto catalog = readCatalogBytes(state_.catalogPath);
    Result<std::vector<std::string>> domains =
        catalog ? internationalDomains(*catalog) : Result<std::vector<std::string>>(std::unexpected(catalog.error()));
    if (!domains) {
        std::cerr << "devserver: catalog for the welcome: " << domains.error().localizedDescription << '\n';
        return refuse(503, "Сервис временно недоступен");
    }

    TunnelPlan plan{welcomePayload(*domains, state_.faults), state_.faults, *deviceId, serverId};
    if (plan.welcome.size() > kMaxFramePayload) {
        // The client refuses a frame this large; say so here rather than send it.
        std::cerr << "devserver: welcome of " << plan.welcome.size() << " bytes exceeds one frame; catalog too large\n";
        return refuse(503, "Сервис временно недоступен");
    }
    std::cerr << "devserver: " << peer_ << " tunnel " << serverId << " opened for device " << *deviceId << '\n';
    // Cancelling alone does not stop a handler that is already queued; the new generation does,
    // before stream_ is moved from.
    ++deadlineGeneration_;  // the tunnel keeps time by its own rules
    deadline_.cancel();
    // buffer_ goes along because the client may have sent tunnel bytes right behind its request.
    auto session = std::make_shared<TunnelSession>(std::move(stream_), std::move(buffer_),
                                                   state_.tun ? &*state_.tun : nullptr, std::move(plan),
                                                   std::move(slot_));
    state_.activate(session);
    session->start();
}

void HttpsSession::respond(Response response) {
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto shared = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
        if (ec) {
            std::cerr << "devserver: " << self->peer_ << " write: " << ec.message() << '\n';
            return;
        }
        if (!shared->keep_alive()) return self->shutdown();
        self->readRequest();
    });
}

void HttpsSession::shutdown() {
    // Limits how long a client that never answers the TLS close can hold the connection.
    expireAfter(kShutdownTimeout);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        ++self->deadlineGeneration_;
        self->deadline_.cancel();
        beast::error_code ignored;
        self->stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        self->stream_.socket().close(ignored);
    });
}

}  // namespace tavi::devserver
