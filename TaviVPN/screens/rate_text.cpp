/*
 * Formats a rate in fixed notation, or a dash that ignores it.
 */
#include "TaviVPN/screens/rate_text.h"

namespace tavi::screens {

QString rateText(double mbps, bool show, const QLocale& locale) {
    if (!show) return QStringLiteral("—");
    return locale.toString(mbps, 'f', 1);
}

}  // namespace tavi::screens
