#pragma once
// A small HTTPS server for the account tests: Boost.Beast over OpenSSL on its
// own thread, answering from a table of scripted responses and recording
// every request it reads. A response can be held back until the test
// releases it (to keep an operation in flight).

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavi::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string contentType;
    bool hasAuthorization = false;
    std::string authorization;
    std::string body;
    bool hasContentLength = false;
};

struct ScriptedResponse {
    ScriptedResponse(unsigned status = 200, std::string body = {}, std::string contentType = "application/json",
                     bool hold = false)
        : status(status), body(std::move(body)), contentType(std::move(contentType)), hold(hold) {}

    unsigned status;
    std::string body;
    std::string contentType;
    bool hold;  // answer only on releaseHeld()
    std::string location;  // a Location header when not empty
    bool drop = false;     // read the request, then close the connection without answering
};

class ScriptedHttpsServer {
public:
    // Listens on 127.0.0.1:port with the given PEM certificate chain and key.
    ScriptedHttpsServer(const std::string& certificateFile, const std::string& keyFile, unsigned short port = 443);
    ~ScriptedHttpsServer();
    ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
    ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

    // The response to "METHOD target"; unknown routes get 404 {"error":"not found"}.
    void setRoute(const std::string& method, const std::string& target, ScriptedResponse response);
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // Sends every held response.
    void releaseHeld();

    struct Impl;  // the server's state, shared with its connections

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavi::test
