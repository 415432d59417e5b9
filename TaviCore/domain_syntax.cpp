/*
 * Walks a host name label by label and stops at the first bad one.
 */
#include "TaviCore/domain_syntax.h"

namespace tavi {

namespace {
// Uppercase and non-ASCII bytes fail, so normalizedHost lowercases before asking.
bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

bool hasValidLabels(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        // "a..b" yields an empty middle label and "a." an empty last one; both fail.
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!validLabel(label)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace tavi
