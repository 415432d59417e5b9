#pragma once
// The account API and the catalog download of the reference server: one
// request in, one response out. Every error body is {"error": "<Russian text>"}.

#include <filesystem>
#include <functional>
#include <string>

#include <boost/beast/http.hpp>

#include "devserver/account_store.h"
#include "devserver/faults.h"
#include "devserver/outbox.h"

namespace tavi::devserver {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct ApiContext {
    AccountStore& accounts;
    const Faults& faults;
    std::filesystem::path catalogPath;
    const Outbox& outbox;
    // Told when a device is revoked, so its running tunnel can end.
    std::function<void(const std::string& deviceId)> onDeviceRevoked;
};

Response handleApi(const Request& request, ApiContext& context);

// {"error": text} with the given status.
Response errorResponse(unsigned status, const std::string& text, unsigned version, bool keepAlive);
// The access key or session token of "Authorization: Bearer <value>", empty if absent.
std::string bearerToken(const Request& request);

}  // namespace tavi::devserver
