/*
 * Makes Error values in the extension manager's own error domain.
 */
#include "platform/sysext/extension_manager.h"

namespace tavi::sysext {

Error extensionError(int code, std::string description) {
    return Error{kErrorDomain, code, std::move(description)};
}

}  // namespace tavi::sysext
