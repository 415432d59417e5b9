#pragma once
// Errors of the kernel and the C library as error values: the errno number as
// the code and strerror's text as the description.

#include <cstring>
#include <string>

#include "shared/error.h"

namespace tavi::vpn {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

inline Error posixError(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return Error{kPOSIXErrorDomain, err, text};
}

}  // namespace tavi::vpn
