#include "server_tables.h"

#include "tavi_build_config.h"

namespace tavi {

const std::map<std::string, std::string, std::less<>>& serverHosts() {
    static const std::map<std::string, std::string, std::less<>> hosts{
        {"de-1", kPrimaryAPIHost},
        {"pl-1", kPrimaryAPIHost},
        {"us-1", kPrimaryAPIHost},
    };
    return hosts;
}

const std::map<std::string, std::string, std::less<>>& serverNames() {
    static const std::map<std::string, std::string, std::less<>> names{
        {"de-1", "Германия"},
        {"pl-1", "Польша"},
        {"us-1", "США"},
    };
    return names;
}

std::optional<std::string> serverHost(std::string_view id) {
    const std::string_view key = id == "auto" ? std::string_view{"de-1"} : id;
    const auto& hosts = serverHosts();
    if (auto it = hosts.find(key); it != hosts.end()) return it->second;
    return std::nullopt;
}

}  // namespace tavi
