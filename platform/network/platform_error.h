#pragma once
// A Boost.System / OpenSSL error as the system's error value: the error
// category's name as domain, its value as code, its message as description.

#include <boost/system/error_code.hpp>

#include "shared/error.h"

namespace tavi::platform {

inline Error platformError(const boost::system::error_code& ec) {
    return Error{ec.category().name(), ec.value(), ec.message()};
}

}  // namespace tavi::platform
