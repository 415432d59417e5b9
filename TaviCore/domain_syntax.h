#pragma once
// Label syntax shared by catalog validation and the routing policy.

#include <string_view>

namespace tavi {

// Split at every "." with empty labels kept: every label non-empty, at most
// 63 bytes, not starting or ending with "-", and only a-z 0-9 "-".
bool hasValidLabels(std::string_view name);

}  // namespace tavi
