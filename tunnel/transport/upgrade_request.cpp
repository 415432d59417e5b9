/*
 * Appends the fixed header text and the caller's values, inserted unescaped, to one string.
 */
#include "tunnel/transport/upgrade_request.h"

namespace tavi {

std::string buildUpgradeRequest(std::string_view host, std::string_view path,
                                std::string_view accessKey) {
    std::string request;
    // The fixed text takes 110 bytes, so 160 leaves room to spare and the appends need no
    // reallocation.
    request.reserve(160 + host.size() + path.size() + accessKey.size());
    request += "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\nAuthorization: Bearer ";
    request += accessKey;
    request += "\r\nContent-Length: 0\r\n\r\n";
    return request;
}

}  // namespace tavi
