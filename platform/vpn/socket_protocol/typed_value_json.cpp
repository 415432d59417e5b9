/*
 * Maps configuration values to JSON and back: strings and lists of strings stay plain, and bytes
 * become an object with a single base64 member. That wrapper is what tells bytes from text on the
 * way back. Decoding is all or nothing, so one unsupported value makes the whole dictionary fail.
 */
#include "platform/vpn/socket_protocol/typed_value_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace tavi::vpn {

namespace {

constexpr const char* kBytesKey = "$bytes";

// Checked before decoding because EVP_DecodeBlock tolerates surrounding whitespace. Padding is
// allowed only at the end: "QQ==" passes, but in "Q===" two signs count as padding and the third
// is refused. Empty text passes.
bool isBase64Text(const std::string& text) {
    if (text.size() % 4 != 0) return false;
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

}  // namespace

nlohmann::ordered_json encodeBytes(const Bytes& bytes) {
    // Four characters for each started group of three bytes: 1 byte gives 4, 4 bytes give 8.
    // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int n = bytes.empty() ? 0
                          : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                            static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return nlohmann::ordered_json{{kBytesKey, text}};
}

std::optional<Bytes> decodeBytes(const nlohmann::json& json) {
    // Exactly one member is required, so an object with anything beside the bytes key is not taken
    // for bytes.
    if (!json.is_object() || json.size() != 1 || !json.contains(kBytesKey) || !json[kBytesKey].is_string())
        return std::nullopt;
    const auto& text = json[kBytesKey].get_ref<const std::string&>();
    if (!isBase64Text(text)) return std::nullopt;
    // Empty text stands for empty bytes, which is a valid value and not a failure.
    if (text.empty()) return Bytes{};
    Bytes bytes(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // For "QQ==" the decoder reports 3 bytes; taking off 2 for the padding leaves the single byte
    // 0x41.
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

nlohmann::ordered_json encodeValue(const ConfigurationValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::ordered_json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes>)
                return encodeBytes(v);
            else
                return v;
        },
        value);
}

// Numbers, booleans, null and other objects have no typed value and give none. An empty array is
// an empty list, and one item that is not a string refuses the whole list.
std::optional<ConfigurationValue> decodeValue(const nlohmann::json& json) {
    if (json.is_string()) return ConfigurationValue(json.get<std::string>());
    if (json.is_array()) {
        TextList list;
        for (const auto& item : json) {
            if (!item.is_string()) return std::nullopt;
            list.push_back(item.get<std::string>());
        }
        return ConfigurationValue(std::move(list));
    }
    if (auto bytes = decodeBytes(json)) return ConfigurationValue(std::move(*bytes));
    return std::nullopt;
}

nlohmann::ordered_json encodeDictionary(const std::map<std::string, ConfigurationValue, std::less<>>& dictionary) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // The map iterates in key order and ordered_json keeps it, so equal dictionaries give the same
    // text.
    for (const auto& [key, value] : dictionary) json[key] = encodeValue(value);
    return json;
}

std::optional<std::map<std::string, ConfigurationValue, std::less<>>> decodeDictionary(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    std::map<std::string, ConfigurationValue, std::less<>> dictionary;
    for (const auto& [key, item] : json.items()) {
        auto value = decodeValue(item);
        if (!value) return std::nullopt;
        dictionary.emplace(key, std::move(*value));
    }
    return dictionary;
}

}  // namespace tavi::vpn
