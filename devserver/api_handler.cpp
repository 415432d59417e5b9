/*
 * Turns one HTTP request into one response. handleApi picks the route by exact target and then by
 * method; the route's function takes strings out of the JSON body, calls the AccountStore and maps
 * an ApiFailure to an error response with the same status and text. The catalog route instead
 * serves the catalog file, changed by whatever fault is set for the requested host. No state is
 * kept here: it lives in the objects ApiContext refers to.
 */
#include "devserver/api_handler.h"

#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devserver/catalog_file.h"

namespace tavi::devserver {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kDevicesPrefix = "/v1/devices/";

Response jsonResponse(unsigned status, const ordered_json& body, const Request& req) {
    Response res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    // Follows the client's wish, so several API calls can share a connection.
    res.keep_alive(req.keep_alive());
    res.body() = body.dump();
    res.prepare_payload();
    return res;
}

Response failureResponse(const ApiFailure& f, const Request& req) {
    return errorResponse(f.status, f.message, req.version(), req.keep_alive());
}

Response badRequest(const Request& req) { return failureResponse({400, "Некорректный запрос"}, req); }

// The request body as a flat JSON object of strings; none when it is not one.
std::optional<nlohmann::json> flatBody(const Request& req) {
    auto body = nlohmann::json::parse(req.body(), nullptr, false);
    // Only the outer shape is checked here; member() checks the type of each value as it is read.
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

std::optional<std::string> member(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    // A value of another type counts as missing: {"code": 123456} has no usable code, while
    // {"code": "123456"} has.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string hostName(const Request& req) {
    std::string host(req[http::field::host]);
    // "Example.org:8443" becomes "example.org". A host with "]" is left whole, since the last
    // colon of "[::1]" is part of the address; "[::1]:8443" thus keeps its port.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
        host.erase(colon);
    }
    return asciiLower(host);
}

Response catalog(const Request& req, ApiContext& ctx) {
    // Null when no fault applies to this host, so each later use tests the pointer first. A status
    // fault wins over a redirect, and both win over a changed body or version.
    const CatalogFault* fault = ctx.faults.catalogFor(hostName(req));
    if (fault && fault->status) return failureResponse({*fault->status, "Сервис временно недоступен"}, req);
    if (fault && fault->redirect) {
        Response res{http::status::found, req.version()};
        res.set(http::field::location, *fault->redirect);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return res;
    }
    // A body fault stands in for the file, which is then not read at all.
    Result<std::string> bytes = fault && fault->body ? Result<std::string>(*fault->body)
                                                     : readCatalogBytes(ctx.catalogPath);
    // Applies to a substituted body too. Without a version fault the bytes go out exactly as read;
    // with one the JSON is parsed and written anew, so a body that is not a JSON object ends in
    // the 503 below.
    if (bytes && fault && fault->version) bytes = withVersion(*bytes, *fault->version);
    if (!bytes) {
        // The detailed cause goes to the log, and the client gets only a general text.
        std::cerr << "devserver: catalog: " << bytes.error().localizedDescription << '\n';
        return failureResponse({503, "Сервис временно недоступен"}, req);
    }
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(*bytes);
    res.prepare_payload();
    return res;
}

Response requestCode(const Request& req, ApiContext& ctx) {
    auto body = flatBody(req);
    auto email = body ? member(*body, "email") : std::nullopt;
    if (!email) return badRequest(req);
    auto issued = ctx.accounts.requestCode(*email);
    if (!issued) return failureResponse(issued.error(), req);
    // The store has already recorded the challenge and begun the address's pause; a failed
    // delivery undoes neither. The address passed on is the lower-case one from the store.
    if (auto sent = ctx.outbox.deliver(issued->email, issued->code); !sent) {
        std::cerr << "devserver: outbox: " << sent.error().localizedDescription << '\n';
        return failureResponse({500, "Не удалось отправить код"}, req);
    }
    ordered_json out;
    // The code itself is left out of the response, as it must reach the user through the outbox.
    out["challengeId"] = issued->challengeId;
    out["retryAfter"] = issued->retryAfter;
    return jsonResponse(200, out, req);
}

Response verify(const Request& req, ApiContext& ctx) {
    auto body = flatBody(req);
    auto challengeId = body ? member(*body, "challengeId") : std::nullopt;
    auto code = body ? member(*body, "code") : std::nullopt;
    // Rejected before the store is asked, so a malformed request does not use up an attempt.
    if (!challengeId || !code) return badRequest(req);
    auto signIn = ctx.accounts.verify(*challengeId, *code);
    if (!signIn) return failureResponse(signIn.error(), req);
    ordered_json out;
    out["sessionToken"] = signIn->sessionToken;
    out["account"] = ordered_json{{"email", signIn->email}};
    return jsonResponse(200, out, req);
}

Response okResponse(const Request& req) { return jsonResponse(200, ordered_json{{"ok", true}}, req); }

Response devices(const Request& req, ApiContext& ctx, const std::string& token) {
    auto list = ctx.accounts.devices(token);
    if (!list) return failureResponse(list.error(), req);
    ordered_json arr = ordered_json::array();
    for (const auto& d : *list) {
        // Lists only these three fields; the access key is handed out at registration and must not
        // appear here.
        arr.push_back(ordered_json{{"id", d.id}, {"name", d.name}, {"created", d.created}});
    }
    return jsonResponse(200, ordered_json{{"devices", arr}}, req);
}

Response registerDevice(const Request& req, ApiContext& ctx, const std::string& token) {
    // A missing session wins over a malformed body: the client must see 401.
    if (auto who = ctx.accounts.account(token); !who) return failureResponse(who.error(), req);
    auto body = flatBody(req);
    auto installationId = body ? member(*body, "installationId") : std::nullopt;
    auto name = body ? member(*body, "name") : std::nullopt;
    if (!installationId || !name) return badRequest(req);
    // The store resolves the token again and checks the lengths, so its failure may still be a 401
    // or a 400.
    auto reg = ctx.accounts.registerDevice(token, *installationId, *name);
    if (!reg) return failureResponse(reg.error(), req);
    ordered_json out;
    out["deviceId"] = reg->deviceId;
    out["accessKey"] = reg->accessKey;
    return jsonResponse(200, out, req);
}

}  // namespace

Response errorResponse(unsigned status, const std::string& text, unsigned version, bool keepAlive) {
    Response res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(keepAlive);
    res.body() = ordered_json{{"error", text}}.dump();
    res.prepare_payload();
    return res;
}

std::string bearerToken(const Request& req) {
    constexpr std::string_view prefix = "Bearer ";
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return {};
    std::string_view value(it->value().data(), it->value().size());
    // The match is exact, including case and the single space. Anything else yields an empty
    // token, which the store answers with 401 just as if the header were absent.
    if (!value.starts_with(prefix)) return {};
    return std::string(value.substr(prefix.size()));
}

Response handleApi(const Request& req, ApiContext& ctx) {
    const std::string_view target(req.target().data(), req.target().size());
    const auto method = req.method();
    // Read for every route, but the catalog and the two sign-in routes ignore it, so they work
    // without a session.
    const std::string token = bearerToken(req);
    const auto wrongMethod = [&] { return failureResponse({405, "Метод не поддерживается"}, req); };

    // The method is checked before the session, so a wrong method gets 405 even without a token. A
    // query string makes the target differ and leads to the 404 at the end.
    if (target == "/v1/catalog") return method == http::verb::get ? catalog(req, ctx) : wrongMethod();
    if (target == "/v1/auth/request") return method == http::verb::post ? requestCode(req, ctx) : wrongMethod();
    if (target == "/v1/auth/verify") return method == http::verb::post ? verify(req, ctx) : wrongMethod();
    if (target == "/v1/auth/logout") {
        if (method != http::verb::post) return wrongMethod();
        auto out = ctx.accounts.logout(token);
        return out ? okResponse(req) : failureResponse(out.error(), req);
    }
    if (target == "/v1/account") {
        if (method != http::verb::get) return wrongMethod();
        auto email = ctx.accounts.account(token);
        return email ? jsonResponse(200, ordered_json{{"email", *email}}, req) : failureResponse(email.error(), req);
    }
    if (target == "/v1/devices") {
        if (method == http::verb::get) return devices(req, ctx, token);
        if (method == http::verb::post) return registerDevice(req, ctx, token);
        return wrongMethod();
    }
    // The size test keeps an empty id out: "/v1/devices/" alone falls through to 404, while
    // "/v1/devices/abc" gives the id "abc", taken as written without percent-decoding.
    if (target.starts_with(kDevicesPrefix) && target.size() > kDevicesPrefix.size()) {
        if (method != http::verb::delete_) return wrongMethod();
        const std::string id(target.substr(kDevicesPrefix.size()));
        auto out = ctx.accounts.revokeDevice(token, id);
        if (!out) return failureResponse(out.error(), req);
        // Called only after the store has dropped the device and its key, so a tunnel ended by it
        // finds the old key no longer valid. The callback may be unset, and calling an empty
        // std::function would throw.
        if (ctx.onDeviceRevoked) ctx.onDeviceRevoked(id);
        return okResponse(req);
    }
    return failureResponse({404, "Не найдено"}, req);
}

}  // namespace tavi::devserver
