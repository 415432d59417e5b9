/*
 * Turns JSON requests into calls on the configuration store and the tunnel, and turns their
 * results into JSON replies. handle() picks the handler by "op"; a handler checks its arguments
 * before it touches the store or the tunnel, so a badly formed request changes nothing. Saves and
 * removals go to a writer thread and post their result back to the io_context, where the reply
 * runs. A start reads the saved configuration and passes its protocol to the tunnel with the
 * request's options.
 */
#include "platform/vpn/service/tunnel_service.h"

#include <boost/asio/post.hpp>

#include "platform/vpn/service/request_errors.h"
#include "platform/vpn/socket_protocol/typed_value_json.h"
#include "platform/vpn/vpn_errors.h"
#include "shared/extension_bundle_id.h"
#include "tavi_build_config.h"

namespace tavi::service {

using Json = nlohmann::ordered_json;

namespace {

// A missing key and a value of another type both give nullopt, so {"identifier": 7} is refused
// like {}. An empty string counts as present and is passed on.
std::optional<std::string> textArgument(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

TunnelService::TunnelService(boost::asio::io_context& io, ConfigurationStore store,
                             std::shared_ptr<vpn::TunnelLifecycle> tunnel)
    : io_(io), store_(std::move(store)), tunnel_(std::move(tunnel)) {}

// Queued writes use store_ through `this`, so they must finish before the members go. The replies
// they post to the io_context hold no pointer to the service and may run after it is gone.
TunnelService::~TunnelService() { storeWriter_.join(); }

void TunnelService::handle(const nlohmann::json& request, Reply reply) {
    const auto op = textArgument(request, "op");
    if (!op) return reply(std::unexpected(malformedRequestError()));
    if (*op == "hello") return hello(std::move(reply));
    if (*op == "loadAll") return loadAll(std::move(reply));
    if (*op == "save") return save(request, std::move(reply));
    if (*op == "remove") return remove(request, std::move(reply));
    if (*op == "start") return start(request, std::move(reply));
    if (*op == "stop") return stop(request, std::move(reply));
    if (*op == "status") {
        Json result{{"status", static_cast<int>(tunnel_->status())}};
        // The lifecycle keeps the identifier after its tunnel has ended, so a disconnected status
        // can still name the last configuration; the key is left out until a first start.
        if (!tunnel_->activeIdentifier().empty()) result["identifier"] = tunnel_->activeIdentifier();
        return reply(result);
    }
    if (*op == "message") return message(request, std::move(reply));
    if (*op == "lastDisconnectError") {
        const auto& error = tunnel_->lastDisconnectError();
        return reply(Json{{"error", error ? vpn::encodeError(*error) : Json(nullptr)}});
    }
    reply(std::unexpected(unknownOperationError()));
}

void TunnelService::hello(Reply reply) {
    reply(Json{{"identifier", extensionBundleID}, {"version", kBuildVersion}, {"tunnelActive", tunnelActive()}});
}
// Reads on the calling thread and does not wait for the writer, so a save that is still queued may
// be absent from the list.
void TunnelService::loadAll(Reply reply) {
    auto all = store_.loadAll();
    if (!all) return reply(std::unexpected(all.error()));
    Json list = Json::array();
    for (const auto& configuration : *all) list.push_back(vpn::encodeConfiguration(configuration));
    reply(Json{{"configurations", std::move(list)}});
}

void TunnelService::save(const nlohmann::json& request, Reply reply) {
    auto it = request.find("configuration");
    if (it == request.end()) return reply(std::unexpected(invalidArgumentsError()));
    auto configuration = vpn::decodeConfiguration(*it);
    if (!configuration) return reply(std::unexpected(invalidArgumentsError()));
    boost::asio::post(storeWriter_, [this, configuration = std::move(*configuration), reply = std::move(reply),
                                     executor = io_.get_executor()]() mutable {
        auto saved = store_.save(std::move(configuration));
        boost::asio::post(executor, [saved = std::move(saved), reply = std::move(reply)] {
            // Answers with the configuration the store returned, not the one the request carried.
            if (saved)
                reply(Json{{"configuration", vpn::encodeConfiguration(*saved)}});
            else
                reply(std::unexpected(saved.error()));
        });
    });
}

void TunnelService::remove(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    // Two separate outcomes: the outer result fails when the store could not be read, the inner
    // optional is empty when no such configuration is saved.
    auto found = store_.find(*identifier);
    if (!found) return reply(std::unexpected(found.error()));
    if (!*found) return reply(std::unexpected(vpn::vpnConfigurationInvalidError()));
    // Does nothing unless this configuration's tunnel is up or on its way. The stop is just begun
    // here; the reply below reports the removal, not the tunnel's end.
    tunnel_->stop(*identifier, vpn::StopReason::configurationRemoved);
    boost::asio::post(storeWriter_, [this, identifier = std::move(*identifier), reply = std::move(reply),
                                     executor = io_.get_executor()]() mutable {
        auto removed = store_.remove(identifier);
        boost::asio::post(executor, [removed = std::move(removed), reply = std::move(reply)] {
            if (removed)
                reply(Json::object());
            else
                reply(std::unexpected(removed.error()));
        });
    });
}

void TunnelService::start(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    std::optional<vpn::StartOptions> options;
    // Absent and null options both mean a start without options; options that are present but
    // cannot be decoded refuse the start.
    if (auto it = request.find("options"); it != request.end() && !it->is_null()) {
        options = vpn::decodeDictionary(*it);
        if (!options) return reply(std::unexpected(invalidArgumentsError()));
    }
    auto found = store_.find(*identifier);
    if (!found) return reply(std::unexpected(found.error()));
    if (!*found) return reply(std::unexpected(vpn::vpnConfigurationInvalidError()));
    if (!(*found)->enabled) return reply(std::unexpected(vpn::vpnConfigurationDisabledError()));
    auto started = tunnel_->start(*identifier, (*found)->protocol, std::move(options));
    if (!started) return reply(std::unexpected(started.error()));
    // Success means the start was accepted, not that the tunnel is up: the outcome shows later in
    // the status and lastDisconnectError. A repeated start of a tunnel already up also lands here,
    // and its options go unused.
    reply(Json::object());
}

void TunnelService::stop(const nlohmann::json& request, Reply reply) {
    auto identifier = textArgument(request, "identifier");
    if (!identifier) return reply(std::unexpected(invalidArgumentsError()));
    // Nothing is reported back by the lifecycle, so a stop that finds no matching tunnel is
    // answered with success too.
    tunnel_->stop(*identifier, vpn::StopReason::userInitiated);
    reply(Json::object());
}

void TunnelService::message(const nlohmann::json& request, Reply reply) {
    auto it = request.find("data");
    if (it == request.end()) return reply(std::unexpected(invalidArgumentsError()));
    auto bytes = vpn::decodeBytes(*it);
    if (!bytes) return reply(std::unexpected(invalidArgumentsError()));
    // No answer from the provider, or no provider yet, becomes {"data": null}, which is a success
    // and not an error.
    tunnel_->message(std::move(*bytes), [reply = std::move(reply)](std::optional<vpn::Bytes> answer) {
        reply(Json{{"data", answer ? vpn::encodeBytes(*answer) : Json(nullptr)}});
    });
}

}  // namespace tavi::service
