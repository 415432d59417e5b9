// One message body of the socket between the application and tavitunnel,
// read by every decoder of its values: a typed value, a dictionary of them
// (provider configuration, start options), a saved configuration and an
// error. Whatever decodes encodes to JSON that decodes to the same thing, so
// bytes never turn into text or back on the way.

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/vpn/socket_protocol/saved_configuration.h"
#include "platform/vpn/socket_protocol/typed_value_json.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Through text and back, as the value travels.
nlohmann::json travel(const nlohmann::ordered_json& value) {
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

void everyDecoder(const nlohmann::json& json) {
    if (auto value = tavi::vpn::decodeValue(json)) {
        auto again = tavi::vpn::decodeValue(travel(tavi::vpn::encodeValue(*value)));
        check(again && *again == *value);
    }
    if (auto bytes = tavi::vpn::decodeBytes(json)) {
        auto again = tavi::vpn::decodeBytes(travel(tavi::vpn::encodeBytes(*bytes)));
        check(again && *again == *bytes);
        // The text form is canonical base64 of exactly these bytes.
        check(tavi::vpn::encodeBytes(*bytes)["$bytes"].get<std::string>().size() == 4 * ((bytes->size() + 2) / 3));
    }
    if (auto dictionary = tavi::vpn::decodeDictionary(json)) {
        auto again = tavi::vpn::decodeDictionary(travel(tavi::vpn::encodeDictionary(*dictionary)));
        check(again && *again == *dictionary);
    }
    if (auto configuration = tavi::vpn::decodeConfiguration(json)) {
        auto again = tavi::vpn::decodeConfiguration(travel(tavi::vpn::encodeConfiguration(*configuration)));
        check(again && *again == *configuration);
    }
    if (auto error = tavi::vpn::decodeError(json)) {
        auto again = tavi::vpn::decodeError(travel(tavi::vpn::encodeError(*error)));
        check(again && *again == *error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    everyDecoder(json);
    // A request carries its values one level down ("configuration", "options", "data").
    if (json.is_object())
        for (const auto& [key, member] : json.items()) everyDecoder(member);
    return 0;
}
