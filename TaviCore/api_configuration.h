#pragma once
// The two API endpoints: "https://" + host, no path, no trailing slash.

#include <string>

namespace tavi::APIConfiguration {

const std::string& baseURL();
const std::string& fallbackURL();

}  // namespace tavi::APIConfiguration
