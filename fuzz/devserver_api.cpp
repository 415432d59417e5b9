// The reference server's HTTP side: requests of one keep-alive connection,
// in reads of any size (split points from the input), parsed by Beast's
// request parser with the session's body limit and answered by handleApi
// against a real AccountStore, as HttpsSession does. A tunnel upgrade ends
// HTTP on a connection, as it hands the socket to a TunnelSession.
//
// Secrets the server issued cannot be guessed, so the placeholders
// {challenge} {code} {token} {device} {key} in a request's target,
// Authorization value and body stand for the latest ones it issued.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "devserver/api_handler.h"
#include "fuzz/support/split_input.h"

namespace {

using namespace tavi::devserver;
namespace beast = boost::beast;

void check(bool condition) {
    if (!condition) std::abort();
}

// The session's limit on a request body (https_session.cpp).
constexpr std::size_t kBodyLimit = 64 * 1024;

struct Issued {
    std::string challenge, code, token, device, key, email;
};

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void fillIn(std::string& text, const Issued& issued) {
    if (text.find('{') == std::string::npos) return;
    replaceAll(text, "{challenge}", issued.challenge);
    replaceAll(text, "{code}", issued.code);
    replaceAll(text, "{token}", issued.token);
    replaceAll(text, "{device}", issued.device);
    replaceAll(text, "{key}", issued.key);
}

void fillIn(Request& request, const Issued& issued) {
    std::string target(request.target());
    fillIn(target, issued);
    request.target(target);
    if (auto it = request.find(http::field::authorization); it != request.end()) {
        std::string value(it->value());
        fillIn(value, issued);
        request.set(http::field::authorization, value);
    }
    fillIn(request.body(), issued);
}

// Keeps what the answer issued, for the placeholders of later requests.
void learn(const Response& response, AccountStore& accounts, Issued& issued) {
    const auto body = nlohmann::json::parse(response.body(), nullptr, false);
    if (!body.is_object()) return;
    const auto text = [&](const char* key, std::string& out) {
        if (auto it = body.find(key); it != body.end() && it->is_string()) out = it->get<std::string>();
    };
    text("challengeId", issued.challenge);
    text("sessionToken", issued.token);
    text("deviceId", issued.device);
    text("accessKey", issued.key);
    if (body.contains("challengeId"))
        for (const auto& [email, code] : accounts.lastCodes()) issued.code = code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tavi::fuzz::splitInput({data, size});

    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    AccountStore accounts(AccountStoreSettings{}, [&] { return now; }, [] { return 1700000000.0; });
    Faults faults;
    Outbox outbox(std::nullopt);
    std::vector<std::string> revoked;
    ApiContext context{accounts, faults, TAVI_FUZZ_CATALOG_FILE, outbox,
                       [&](const std::string& id) { revoked.push_back(id); }};
    Issued issued;

    std::vector<std::uint8_t> pending;
    std::size_t nextChunk = 0;
    std::optional<http::request_parser<http::string_body>> parser;
    parser.emplace();
    parser->body_limit(kBodyLimit);
    bool ended = false;
    for (int steps = 0; steps < 100000; ++steps) {
        beast::error_code ec;
        const std::size_t used = parser->put(boost::asio::buffer(pending), ec);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        if (ec == http::error::need_more || (!ec && used == 0 && !parser->is_done())) {
            if (nextChunk < input.chunks.size()) {
                const auto chunk = input.chunks[nextChunk++];
                pending.insert(pending.end(), chunk.begin(), chunk.end());
                continue;
            }
            // The end of the stream: between requests it closes the session,
            // inside one it is the parser's to judge (as http::read does).
            if (ended || !parser->got_some()) break;
            ended = true;
            parser->put_eof(ec);
            if (ec || !parser->is_done()) break;
        } else if (ec) {
            break;  // the session logs it and closes the connection
        }
        if (!parser->is_done()) continue;

        Request request = parser->release();
        if (std::string_view(request.target().data(), request.target().size()).starts_with("/v1/tunnel/")) break;
        fillIn(request, issued);
        const std::string target(request.target());
        const Response response = handleApi(request, context);
        check(response.result_int() >= 200 && response.result_int() <= 599);
        check(response.version() == request.version());
        if (response.result_int() != 200 || target != "/v1/catalog") {
            // Every answer but the catalog itself is a JSON object.
            const bool redirect = response.result_int() == 302;
            check(redirect || nlohmann::json::parse(response.body(), nullptr, false).is_object());
        }
        learn(response, accounts, issued);
        if (!response.keep_alive() || ended) break;
        now += std::chrono::seconds(7);
        parser.emplace();
        parser->body_limit(kBodyLimit);
    }
    return 0;
}
