#pragma once
// The resend button's countdown while an e-mailed code is pending.

#include <QDateTime>
#include <QString>

namespace tavi::screens {

// `retryAt` minus `now`, rounded up to whole seconds (negative once passed).
int secondsLeft(const QDateTime& retryAt, const QDateTime& now);

// "Повторить через N с" while a second or more is left, else
// "Отправить код ещё раз".
QString resendTitle(int secondsLeft);

}  // namespace tavi::screens
