#include "TaviVPN/screens/window/resend_countdown.h"

#include <algorithm>
#include <limits>

namespace tavi::screens {

int secondsLeft(const QDateTime& retryAt, const QDateTime& now) {
    const qint64 ms = now.msecsTo(retryAt);
    // Integer division truncates towards zero, which already rounds a
    // negative value up; only a positive remainder adds a second.
    const qint64 seconds = ms / 1000 + (ms > 0 && ms % 1000 != 0 ? 1 : 0);
    // retryAt starts in the distant past: keep far values inside int.
    return static_cast<int>(std::clamp<qint64>(seconds, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

QString resendTitle(int secondsLeft) {
    if (secondsLeft < 1) return QStringLiteral("Отправить код ещё раз");
    return QStringLiteral("Повторить через %1 с").arg(secondsLeft);
}

}  // namespace tavi::screens
