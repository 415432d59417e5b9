#pragma once
// How long a window takes to show: when a window is asked to open, its next
// drawn frame is logged under the category ru.tavivpn.startup, with the time
// since the request. The category is off unless enabled
// (QT_LOGGING_RULES="ru.tavivpn.startup.info=true"); bench/app enables it
// and adds the clock to each line with QT_MESSAGE_PATTERN.

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QObject>
#include <QQuickWindow>
#include <QString>

namespace tavi {

Q_DECLARE_LOGGING_CATEGORY(startupLog)

class FrameLog : public QObject {
    Q_OBJECT

public:
    // `windowName` starts each line ("main window", "panel").
    explicit FrameLog(QString windowName, QObject* parent = nullptr);

    // The window is about to be created or shown: the clock starts.
    void opening();
    // The window that was asked for; its next frame is logged once.
    void watch(QQuickWindow& window);

private:
    QString name_;
    QElapsedTimer sinceRequest_;
    QMetaObject::Connection frame_;
};

}  // namespace tavi
