#pragma once
// Overwrites secrets (the access key, a request that carried it) before their
// memory is released or reused. explicit_bzero is never optimised away as a
// dead store.

#include <string.h>

#include <string>
#include <variant>

namespace tavi {

inline void wipeSecret(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// Every text of a dictionary of values (start options, which carry the key).
template <typename Dictionary>
void wipeTexts(Dictionary& dictionary) {
    for (auto& [name, value] : dictionary) {
        if (auto* text = std::get_if<std::string>(&value)) wipeSecret(*text);
    }
}

}  // namespace tavi
