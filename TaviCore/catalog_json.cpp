// The catalog's JSON form. Reading is strict (every key required with its
// type, unknown keys ignored, strings untouched); writing emits the keys in
// their fixed order as compact JSON.

#include "TaviCore/catalog.h"

#include <nlohmann/json.hpp>

namespace tavi {

namespace {

using json = nlohmann::json;

// The platform decoder's two error kinds: a key or value that is absent, and
// data that is there but of the wrong form.
Error valueNotFound(const std::string& path) {
    return Error{kCocoaErrorDomain, 4865, "The data couldn’t be read because it is missing. (" + path + ")"};
}
Error dataCorrupted(const std::string& path) {
    return Error{kCocoaErrorDomain, 4864, "The data couldn’t be read because it isn’t in the correct format. (" + path + ")"};
}

// Looks the key up without changing the object and treats JSON null like an absent key. The
// returned pointer aims into `object`, so it is valid only while the parsed tree lives;
// decodeCatalog keeps its root until it returns.
Result<const json*> member(const json& object, const char* key, const std::string& path) {
    const auto it = object.find(key);
    // The path arrives with its separator already attached: a third service without a name comes
    // in as "services[2]." and is reported as "services[2].name".
    if (it == object.end() || it->is_null()) return std::unexpected(valueNotFound(path + key));
    return &*it;
}

// Copies the text out, so the result does not depend on the JSON tree. An empty string passes
// here; emptiness and length are judged only in validated().
Result<std::string> stringMember(const json& object, const char* key, const std::string& path) {
    auto value = member(object, key, path);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(dataCorrupted(path + key));
    return (*value)->get<std::string>();
}

// One bad element fails the whole list, so a result never has fewer entries than the JSON array.
// An empty array gives an empty vector.
Result<std::vector<std::string>> stringsMember(const json& object, const char* key, const std::string& path) {
    auto value = member(object, key, path);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(dataCorrupted(path + key));
    std::vector<std::string> out;
    out.reserve((*value)->size());
    std::size_t i = 0;
    for (const auto& item : **value) {
        // A null element counts as missing (4865), any other non-string as malformed (4864). With
        // ["a.com", null] under the first service's "domains", the error names
        // "services[0].domains[1]".
        if (item.is_null()) return std::unexpected(valueNotFound(path + key + "[" + std::to_string(i) + "]"));
        if (!item.is_string()) return std::unexpected(dataCorrupted(path + key + "[" + std::to_string(i) + "]"));
        out.push_back(item.get<std::string>());
        ++i;
    }
    return out;
}

// An unknown word is malformed data, not a missing value: "Russia" with a capital letter fails
// with 4864, because fromRawValue compares case-sensitively.
Result<Direction> directionMember(const json& object, const std::string& path) {
    auto raw = stringMember(object, "direction", path);
    if (!raw) return std::unexpected(raw.error());
    const auto d = direction::fromRawValue(*raw);
    if (!d) return std::unexpected(dataCorrupted(path + "direction"));
    return *d;
}

// Checks the container only; the caller decodes the elements and adds their index to the path. The
// pointer borrows from `object`, as in member().
Result<const json*> arrayMember(const json& object, const char* key, const std::string& path) {
    auto value = member(object, key, path);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(dataCorrupted(path + key));
    return *value;
}

// The members services and servers share: "id", "name", "direction".
struct Identity {
    std::string id;
    std::string name;
    Direction direction;
};

// Takes the path without a final dot, so that an error about the element itself reads
// "servers[0]", and adds the dot for the members. Null is tested before the object check,
// otherwise a null element would be reported as malformed instead of missing.
Result<Identity> decodeIdentity(const json& j, const std::string& path) {
    if (j.is_null()) return std::unexpected(valueNotFound(path));
    if (!j.is_object()) return std::unexpected(dataCorrupted(path));
    auto id = stringMember(j, "id", path + ".");
    if (!id) return std::unexpected(id.error());
    auto name = stringMember(j, "name", path + ".");
    if (!name) return std::unexpected(name.error());
    auto dir = directionMember(j, path + ".");
    if (!dir) return std::unexpected(dir.error());
    return Identity{std::move(*id), std::move(*name), *dir};
}

// The identity is decoded first, so when several members are broken the error names the first one
// in the order id, name, direction, domains.
Result<Service> decodeService(const json& j, const std::string& path) {
    auto identity = decodeIdentity(j, path);
    if (!identity) return std::unexpected(identity.error());
    auto domains = stringsMember(j, "domains", path + ".");
    if (!domains) return std::unexpected(domains.error());
    return Service{std::move(identity->id), std::move(identity->name), identity->direction, std::move(*domains)};
}

Result<Server> decodeServer(const json& j, const std::string& path) {
    auto identity = decodeIdentity(j, path);
    if (!identity) return std::unexpected(identity.error());
    return Server{std::move(identity->id), std::move(identity->name), identity->direction};
}

}  // namespace

// Members are read in a fixed order and the first failure returns at once, so the caller gets
// either a complete catalog or one error, never a partly filled one.
Result<Catalog> decodeCatalog(std::span<const std::uint8_t> data) {
    // The last argument turns parse exceptions off: malformed or empty input yields a discarded
    // value, which must be tested before the root is used.
    const json root = json::parse(data.begin(), data.end(), nullptr, false);
    if (root.is_discarded()) return std::unexpected(dataCorrupted("The given data was not valid JSON."));
    if (!root.is_object()) return std::unexpected(dataCorrupted("catalog"));

    Catalog catalog;
    auto version = member(root, "version", "");
    if (!version) return std::unexpected(version.error());
    // The JSON library stores non-negative integers as unsigned and reports them as integers too,
    // so this pair of tests singles out negatives. -1 is read here and 7 in the next branch.
    // 9223372036854775808 is one above INT64_MAX and fails, since the cast would not keep its
    // value; 1.0 is a float and fails as well.
    if ((*version)->is_number_integer() && !(*version)->is_number_unsigned()) {
        catalog.version = (*version)->get<std::int64_t>();
    } else if ((*version)->is_number_unsigned() &&
               (*version)->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        catalog.version = static_cast<std::int64_t>((*version)->get<std::uint64_t>());
    } else {
        return std::unexpected(dataCorrupted("version"));
    }

    auto status = stringMember(root, "status", "");
    if (!status) return std::unexpected(status.error());
    catalog.status = std::move(*status);

    auto services = arrayMember(root, "services", "");
    if (!services) return std::unexpected(services.error());
    catalog.services.reserve((*services)->size());
    for (std::size_t i = 0; i < (*services)->size(); ++i) {
        // The index goes into the path, so each error below names the exact element.
        auto s = decodeService((**services)[i], "services[" + std::to_string(i) + "]");
        if (!s) return std::unexpected(s.error());
        catalog.services.push_back(std::move(*s));
    }

    auto excluded = stringsMember(root, "excludedDomains", "");
    if (!excluded) return std::unexpected(excluded.error());
    catalog.excludedDomains = std::move(*excluded);

    auto servers = arrayMember(root, "servers", "");
    if (!servers) return std::unexpected(servers.error());
    for (std::size_t i = 0; i < (*servers)->size(); ++i) {
        auto s = decodeServer((**servers)[i], "servers[" + std::to_string(i) + "]");
        if (!s) return std::unexpected(s.error());
        catalog.servers.push_back(std::move(*s));
    }
    return catalog;
}

// Only views the same bytes under another type. The catalog owns copies of its strings, so the
// caller may release `data` after the call.
Result<Catalog> decodeCatalog(std::string_view data) {
    return decodeCatalog(std::span{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// The ordered JSON type keeps insertion order, so the order of the assignments below is the key
// order of the output; the plain type used for reading would sort the keys by name.
std::string encodeCatalog(const Catalog& catalog) {
    using ordered = nlohmann::ordered_json;
    ordered root = ordered::object();
    root["version"] = catalog.version;
    root["status"] = catalog.status;
    ordered services = ordered::array();
    for (const auto& s : catalog.services) {
        ordered o = ordered::object();
        o["id"] = s.id;
        o["name"] = s.name;
        // Writes the same word that fromRawValue accepts, so decodeCatalog can read the output
        // back.
        o["direction"] = std::string{direction::rawValue(s.direction)};
        o["domains"] = s.domains;
        services.push_back(std::move(o));
    }
    root["services"] = std::move(services);
    root["excludedDomains"] = catalog.excludedDomains;
    ordered servers = ordered::array();
    for (const auto& s : catalog.servers) {
        ordered o = ordered::object();
        o["id"] = s.id;
        o["name"] = s.name;
        o["direction"] = std::string{direction::rawValue(s.direction)};
        servers.push_back(std::move(o));
    }
    root["servers"] = std::move(servers);
    // Strings that are not valid UTF-8 can only come from code, never from a
    // decoded catalog; they are replaced rather than thrown on.
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error fileNoSuchFileError() { return Error{kCocoaErrorDomain, 4, "The file couldn’t be opened because it doesn’t exist."}; }
// Shares domain and code with dataCorrupted(), so the code alone does not tell a broken catalog
// rule from a malformed member.
Error coderReadCorruptError() {
    return Error{kCocoaErrorDomain, 4864, "The data couldn’t be read because it isn’t in the correct format."};
}

}  // namespace tavi
