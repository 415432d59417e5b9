#pragma once
// Random (version 4) UUIDs in their canonical 36-character upper-case form.

#include <string>
#include <string_view>

namespace tavi {

std::string makeUUIDString();
// True for the canonical upper-case form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
bool isCanonicalUUID(std::string_view text);

}  // namespace tavi
