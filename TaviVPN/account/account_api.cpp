/*
 * Tests an identifier one UTF-16 unit at a time, so non-ASCII letters fail.
 */
#include "TaviVPN/account/account_api.h"

#include <algorithm>

namespace tavi {

bool isPlainDeviceID(const QString& id) {
    static const QString allowed = QString::fromLatin1("-._~!$&'()*+,;=:@");
    const bool plain = std::ranges::all_of(id, [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || allowed.contains(c);
    });
    // all_of is true for an empty string, hence the separate test.
    return plain && !id.isEmpty() && id != u"." && id != u"..";
}

}  // namespace tavi
