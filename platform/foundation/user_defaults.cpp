/*
 * Builds one QSettings object on the first call and returns that same instance afterwards.
 */
#include "platform/foundation/user_defaults.h"

namespace tavi {

QSettings& standardUserDefaults() {
    static QSettings defaults(QSettings::NativeFormat, QSettings::UserScope, kUserDefaultsOrganization,
                              kUserDefaultsApplication);
    return defaults;
}

}  // namespace tavi
