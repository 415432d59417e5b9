#include "TaviVPN/app/frame_log.h"

namespace tavi {

Q_LOGGING_CATEGORY(startupLog, "ru.tavivpn.startup", QtWarningMsg)

FrameLog::FrameLog(QString windowName, QObject* parent) : QObject(parent), name_(std::move(windowName)) {}

void FrameLog::opening() {
    if (startupLog().isInfoEnabled()) sinceRequest_.start();
}

void FrameLog::watch(QQuickWindow& window) {
    if (!sinceRequest_.isValid()) return;
    disconnect(frame_);
    // frameSwapped comes from the render thread: it is queued to this
    // object, so the line is written on the main thread.
    frame_ = connect(&window, &QQuickWindow::frameSwapped, this, [this] {
        disconnect(frame_);
        // Frames queued before the disconnect still arrive.
        if (!sinceRequest_.isValid()) return;
        qCInfo(startupLog).noquote() << name_ << "drawn" << sinceRequest_.elapsed()
                                     << "ms after it was asked to open";
        sinceRequest_.invalidate();
    });
}

}  // namespace tavi
