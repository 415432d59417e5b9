/*
 * Maps a request target to a path below a folder and answers with that file's bytes.
 * serveRepository checks the method, lets repositoryFile build the path one decoded segment at a
 * time, and reads the whole file into memory before it answers. A target that cannot be mapped and
 * a file that does not exist get the same 404.
 */
#include "devserver/static_files.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tavi::devserver {
namespace {

std::optional<char> hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 10);
    return std::nullopt;
}

// One path segment with its %XX escapes decoded (apt escapes '+' and '~').
std::optional<std::string> decodeSegment(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            // Both digits must lie inside the segment: "%4" (size 2, i = 0) fails here, while
            // "%2B" (size 3) gives 2 * 16 + 11 = 43, a '+'.
            if (i + 2 >= segment.size()) return std::nullopt;
            const auto high = hexDigit(segment[i + 1]);
            const auto low = hexDigit(segment[i + 2]);
            if (!high || !low) return std::nullopt;
            c = static_cast<char>(*high * 16 + *low);
            i += 2;
        }
        // Tested after decoding, so "%2F" cannot bring in a separator that the split at '/' did
        // not see.
        if (c == '/' || c == '\0') return std::nullopt;
        out.push_back(c);
    }
    // Also after decoding, which catches "%2e%2e". The empty case turns down "/apt/" itself, a
    // doubled slash and a trailing one.
    if (out.empty() || out == "." || out == "..") return std::nullopt;
    return out;
}

Response plain(http::status status, const Request& request) {
    Response res{status, request.version()};
    res.keep_alive(request.keep_alive());
    res.prepare_payload();
    return res;
}

}  // namespace

std::optional<std::filesystem::path> repositoryFile(const std::filesystem::path& folder, std::string_view target) {
    if (!target.starts_with(kRepositoryPrefix)) return std::nullopt;
    target.remove_prefix(kRepositoryPrefix.size());
    // Cut before any decoding, so an escaped "%3F" stays part of the file name.
    if (const auto query = target.find_first_of("?#"); query != std::string_view::npos) target = target.substr(0, query);
    std::filesystem::path file = folder;
    while (true) {
        const auto slash = target.find('/');
        const auto segment = decodeSegment(target.substr(0, slash));
        if (!segment) return std::nullopt;
        file /= *segment;
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return file;
}

Response serveRepository(const Request& request, const std::filesystem::path& folder) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response res = plain(http::status::method_not_allowed, request);
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    const std::string_view target(request.target().data(), request.target().size());
    const auto file = repositoryFile(folder, target);
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec)) return plain(http::status::not_found, request);
    std::ifstream in(*file, std::ios::binary);
    if (!in) return plain(http::status::forbidden, request);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    Response res{http::status::ok, request.version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) {
        // HEAD announces the length GET would send but leaves the body empty; prepare_payload
        // would take the length from that empty body.
        res.content_length(bytes.size());
    } else {
        res.body() = std::move(bytes);
        res.prepare_payload();
    }
    return res;
}

}  // namespace tavi::devserver
