#pragma once
// The HTTP/1.1 upgrade request that opens a tunnel session: the first bytes
// on the connection, written once.

#include <string>
#include <string_view>

namespace tavi {

// "POST <path> HTTP/1.1\r\nHost: <host>\r\nConnection: Upgrade\r\n"
// "Upgrade: tavivpn/1\r\nAuthorization: Bearer <accessKey>\r\n"
// "Content-Length: 0\r\n\r\n" — nothing else, no body.
std::string buildUpgradeRequest(std::string_view host, std::string_view path,
                                std::string_view accessKey);

}  // namespace tavi
