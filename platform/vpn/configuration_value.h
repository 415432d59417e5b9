#pragma once
// Values exchanged through the VPN framework: provider configuration entries,
// start options and provider messages. A value keeps its type on every path
// (the provider checks that "catalog" is bytes and "services" a list of text),
// so text, lists of text and bytes are distinct alternatives.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tavi::vpn {

using Bytes = std::vector<std::uint8_t>;
using TextList = std::vector<std::string>;

// text | list of text | bytes
using ConfigurationValue = std::variant<std::string, TextList, Bytes>;

// Dictionary text -> value, as stored with a tunnel configuration.
using ProviderConfiguration = std::map<std::string, ConfigurationValue, std::less<>>;

// Dictionary text -> value, handed to a start and never stored.
using StartOptions = std::map<std::string, ConfigurationValue, std::less<>>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace tavi::vpn
