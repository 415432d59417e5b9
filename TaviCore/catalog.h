#pragma once
// The service catalog: which services go through the tunnel, by which domain
// names each is recognised, and which domains never do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tavi {

enum class Direction { international, russia };

namespace direction {
inline constexpr Direction allCases[] = {Direction::international, Direction::russia};
// Exactly "international" or "russia", case-sensitive.
std::optional<Direction> fromRawValue(std::string_view raw);
std::string_view rawValue(Direction d);
inline std::string_view id(Direction d) { return rawValue(d); }
std::string_view title(Direction d);  // "Зарубежные сервисы" / "Российские сервисы"
}  // namespace direction

struct Service {
    std::string id;
    std::string name;
    Direction direction = Direction::international;
    std::vector<std::string> domains;
};

struct Server {
    std::string id;
    std::string name;
    Direction direction = Direction::international;
};

struct Catalog {
    std::int64_t version = 0;
    std::string status;
    std::vector<Service> services;
    std::vector<std::string> excludedDomains;
    std::vector<Server> servers;

    // The built-in catalog, read afresh from the core's resource bundle on
    // every call. Fails with fileNoSuchFile when the resource is missing, or
    // with the read or decoding error.
    static Result<Catalog> bundled();

    // The largest catalog validated() accepts, in bytes of its JSON form.
    static constexpr std::size_t kMaxValidatedBytes = 262144;

    // The one gate for every catalog that is not the built-in one: decodes
    // `data` and accepts it only if it obeys every rule, else fails with
    // coderReadCorrupt (or the decoding / bundled() error, unchanged).
    static Result<Catalog> validated(std::span<const std::uint8_t> data, std::int64_t minimumVersion);
    static Result<Catalog> validated(std::string_view data, std::int64_t minimumVersion);
};

// Strict decode: every key required with its JSON type, unknown keys ignored,
// strings kept as they are. Errors come from the JSON reader (domain
// "NSCocoaErrorDomain", code 4864 for data errors, as the platform's decoder).
Result<Catalog> decodeCatalog(std::span<const std::uint8_t> data);
Result<Catalog> decodeCatalog(std::string_view data);
// Compact JSON with the keys in their fixed order.
std::string encodeCatalog(const Catalog& catalog);

// Platform error values the core reports.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
Error fileNoSuchFileError();   // NSCocoaErrorDomain 4
Error coderReadCorruptError(); // NSCocoaErrorDomain 4864

}  // namespace tavi
