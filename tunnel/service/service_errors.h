#pragma once
// Errors of the service itself: the framework's refusals, numbered as the
// platform's NEVPNError (the texts the in-process framework uses too), and
// requests the service cannot read.

#include "shared/error.h"

namespace tavi::service {

inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";
inline Error configurationInvalidError() { return {kVPNErrorDomain, 1, "The VPN configuration is invalid."}; }
inline Error configurationDisabledError() { return {kVPNErrorDomain, 2, "The VPN configuration is disabled."}; }
inline Error connectionFailedError() { return {kVPNErrorDomain, 3, "The VPN connection could not be established."}; }
inline Error configurationStaleError() {
    return {kVPNErrorDomain, 4, "The VPN configuration has been changed or removed."};
}
inline Error configurationReadWriteFailedError(std::string detail) {
    return {kVPNErrorDomain, 5, "The VPN configuration could not be read or written: " + std::move(detail)};
}

inline constexpr const char* kRequestErrorDomain = "ru.tavivpn.tavitunnel";
inline Error malformedRequestError() { return {kRequestErrorDomain, 1, "The request is not a JSON object with an id and an op."}; }
inline Error unknownOperationError() { return {kRequestErrorDomain, 2, "The request names an unknown op."}; }
inline Error replyTooLargeError() { return {kRequestErrorDomain, 4, "The reply is larger than 1 MiB."}; }
inline Error configurationTooLargeError() {
    return {kRequestErrorDomain, 5,
            "The configuration is larger than the service keeps (256 KiB each, 896 KiB in all)."};
}
inline Error tooManyConfigurationsError() {
    return {kRequestErrorDomain, 6, "The service keeps at most 8 configurations."};
}
inline Error invalidArgumentsError() { return {kRequestErrorDomain, 3, "The request's arguments are missing or of the wrong type."}; }

}  // namespace tavi::service
