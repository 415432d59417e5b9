#pragma once
// Handle of the running catalog refresh: later callers wait for `finished`
// instead of starting a second download.

#include <QObject>

namespace tavi {

class RefreshTask : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void finished();
};

}  // namespace tavi
