#pragma once
// The text of a rate read-out, shared by the panel and the connection screen.

#include <QLocale>
#include <QString>

namespace tavi::screens {

// "—" (one em dash) when there is nothing to show; otherwise `mbps` with
// exactly one fraction digit in `locale` ("12,3" under ru_RU).
QString rateText(double mbps, bool show, const QLocale& locale = QLocale());

}  // namespace tavi::screens
