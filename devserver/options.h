#pragma once
// Command line of the reference server (see README.md for every flag).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/error.h"

namespace tavi::devserver {

struct Options {
    std::string listenAddress = "0.0.0.0";
    unsigned short port = 443;
    std::filesystem::path certificate;   // PEM chain, leaf first
    std::filesystem::path privateKey;    // PEM
    std::filesystem::path catalog;       // served at /v1/catalog
    std::optional<std::filesystem::path> outbox;
    std::optional<std::string> tun;      // TUN device name; none = packets are dropped
    std::optional<std::filesystem::path> repository;  // published under /apt/
    unsigned short adminPort = 0;        // 0 = no admin endpoint
    std::chrono::seconds retryAfter{30};
    std::size_t maxConnections = 512;    // client connections open at once
    nlohmann::json faults = nlohmann::json::object();
    bool help = false;
};

inline constexpr const char* kUsage =
    "usage: devserver --cert FILE --key FILE [--catalog FILE] [--listen ADDR] [--port N]\n"
    "                 [--outbox FILE] [--tun NAME] [--admin-port N] [--retry-after SECONDS]\n"
    "                 [--max-connections N] [--faults JSON] [--repository DIR]\n";

// Reads argv; the catalog defaults to the core's built-in catalog next to the
// executable or under the install prefix.
Result<Options> parseOptions(const std::vector<std::string>& args, const std::filesystem::path& executable);

}  // namespace tavi::devserver
