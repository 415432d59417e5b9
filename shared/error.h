#pragma once
// The one error value of the system: a domain, a code and the description
// shown to the user. The system's own failures come from appError(); platform
// failures keep their own domain, code and description.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

namespace tavi {

inline constexpr const char* kAppErrorDomain = "TaviVPN";

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;

    bool operator==(const Error&) const = default;
};

// The system's own error: domain "TaviVPN", code 1, the Russian message.
inline Error appError(std::string message) {
    return Error{kAppErrorDomain, 1, std::move(message)};
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.domain << ' ' << e.code << ": " << e.localizedDescription;
}

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> that reads well at call sites: `return ok();`
inline std::expected<void, Error> ok() { return {}; }

}  // namespace tavi
