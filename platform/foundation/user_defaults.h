#pragma once
// The application's standard user defaults: QSettings of organisation
// "ru.tavivpn", application "TaviVPN" in the user scope
// ($XDG_CONFIG_HOME/ru.tavivpn/TaviVPN.conf). Main thread only.

#include <QSettings>

namespace tavi {

inline constexpr const char* kUserDefaultsOrganization = "ru.tavivpn";
inline constexpr const char* kUserDefaultsApplication = "TaviVPN";

QSettings& standardUserDefaults();

}  // namespace tavi
