/*
 * Each endpoint string is built on its first call, then returned by reference to the same object
 * every time.
 */
#include "TaviCore/api_configuration.h"

#include "tavi_build_config.h"

namespace tavi::APIConfiguration {

const std::string& baseURL() {
    static const std::string url = std::string{"https://"} + kPrimaryAPIHost;
    return url;
}

const std::string& fallbackURL() {
    static const std::string url = std::string{"https://"} + kFallbackAPIHost;
    return url;
}

}  // namespace tavi::APIConfiguration
