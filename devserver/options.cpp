/*
 * Turns the argument list into Options, or into a usage Error. The loop takes flags and values in
 * pairs, each flag overwriting its default, so a repeated flag keeps the last value. --help
 * returns at once, before later arguments are looked at. The required files and the catalog
 * default are settled after the loop, so the order of the other flags does not matter.
 */
#include "devserver/options.h"

#include <charconv>

namespace tavi::devserver {
namespace {

Error usageError(std::string text) { return Error{"devserver", 2, std::move(text)}; }

template <typename T>
std::optional<T> number(const std::string& text) {
    T value{};
    // from_chars takes no leading space or plus sign and stops at the first odd character, so the
    // end check refuses "80x"; 70000 is out of range for a port.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::filesystem::path defaultCatalog(const std::filesystem::path& executable) {
    const auto dir = executable.parent_path();
    const std::filesystem::path bundleFile = std::filesystem::path("TaviCore_TaviCore.bundle") / "catalog.json";
    // For /usr/bin/devserver this tries /usr/bin first, then /usr/share/tavivpn. If neither has
    // the file, the first path is returned unchecked.
    for (const auto& candidate : {dir / bundleFile, dir.parent_path() / "share" / "tavivpn" / bundleFile}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return dir / bundleFile;
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args, const std::filesystem::path& executable) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h") {
            o.help = true;
            return o;
        }
        // Tested before the flag is known, so an unknown flag in last place is also reported as
        // lacking a value.
        if (i + 1 >= args.size()) return std::unexpected(usageError(flag + " needs a value"));
        const std::string& value = args[++i];
        if (flag == "--listen") {
            o.listenAddress = value;
        } else if (flag == "--port" || flag == "--admin-port") {
            auto n = number<unsigned short>(value);
            if (!n) return std::unexpected(usageError(flag + ": not a port number: " + value));
            (flag == "--port" ? o.port : o.adminPort) = *n;
        } else if (flag == "--cert") {
            o.certificate = value;
        } else if (flag == "--key") {
            o.privateKey = value;
        } else if (flag == "--catalog") {
            o.catalog = value;
        } else if (flag == "--outbox") {
            o.outbox = value;
        } else if (flag == "--tun") {
            o.tun = value;
        } else if (flag == "--repository") {
            o.repository = value;
        } else if (flag == "--retry-after") {
            auto n = number<unsigned>(value);
            if (!n) return std::unexpected(usageError("--retry-after: not a number of seconds: " + value));
            o.retryAfter = std::chrono::seconds(*n);
        } else if (flag == "--max-connections") {
            auto n = number<unsigned>(value);
            // Zero would stop Listener::accept from ever accepting, as the open count already
            // reaches the cap.
            if (!n || *n == 0) return std::unexpected(usageError("--max-connections: not a positive number: " + value));
            o.maxConnections = *n;
        } else if (flag == "--faults") {
            // With exceptions off, bad text comes back as a discarded value; the members are
            // checked later by parseFaults.
            o.faults = nlohmann::json::parse(value, nullptr, false);
            if (o.faults.is_discarded()) return std::unexpected(usageError("--faults: not JSON"));
        } else {
            return std::unexpected(usageError("unknown flag " + flag));
        }
    }
    if (o.certificate.empty() || o.privateKey.empty()) {
        return std::unexpected(usageError("--cert and --key are required"));
    }
    if (o.catalog.empty()) o.catalog = defaultCatalog(executable);
    return o;
}

}  // namespace tavi::devserver
