#pragma once
// Helpers of the tests that run tavitunnel against the TLS test peer in
// network namespaces: entering a namespace, reading files and the built-in
// catalog, and reading the peer's side of the tunnel frame by frame.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/network/in_network_namespace.h"
#include "tests/support/tls_peer/tls_test_peer.h"

namespace tavi::test {

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Domains of one service of the built-in catalog (copied beside this binary).
inline std::vector<std::string> catalogDomains(const std::string& service) {
    const auto catalog =
        std::filesystem::canonical("/proc/self/exe").parent_path() / "TaviCore_TaviCore.bundle/catalog.json";
    const auto json = nlohmann::json::parse(fileText(catalog));
    for (const auto& s : json["services"])
        if (s["id"] == service) return s["domains"].get<std::vector<std::string>>();
    return {};
}

// Reads up to `maxFrames` frames until one holds a packet `accept` takes;
// keep-alives are skipped, and other packets collected in `skipped` if given.
inline std::optional<std::vector<std::uint8_t>> nextPacket(
    TlsPeerSession& session, const std::function<bool(std::span<const std::uint8_t>)>& accept,
    std::vector<std::vector<std::uint8_t>>* skipped = nullptr, int maxFrames = 500) {
    for (int i = 0; i < maxFrames; ++i) {
        auto header = session.readExactly(4);
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        if (length == 0) continue;
        auto packet = session.readExactly(length);
        if (accept(packet)) return packet;
        if (skipped) skipped->push_back(std::move(packet));
    }
    return std::nullopt;
}

// Whether a DNS packet names `label` (as one length-prefixed label).
inline bool containsName(std::span<const std::uint8_t> packet, const std::string& label) {
    const std::string wire = std::string(1, static_cast<char>(label.size())) + label;
    return std::string(packet.begin(), packet.end()).find(wire) != std::string::npos;
}

}  // namespace tavi::test
