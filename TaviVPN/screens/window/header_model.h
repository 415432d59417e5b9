#pragma once
// The main window's header: whether the settings screen replaces the
// connection screen, and the look of the button that switches them.

#include <QObject>
#include <QString>

namespace tavi::screens {

class HeaderModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(QString symbol READ symbol NOTIFY settingsChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY settingsChanged)

public:
    explicit HeaderModel(QObject* parent = nullptr);

    bool settings() const { return settings_; }
    void setSettings(bool settings);
    QString symbol() const;
    QString accessibleName() const;

    Q_INVOKABLE void toggle() { setSettings(!settings_); }

Q_SIGNALS:
    void settingsChanged();

private:
    bool settings_ = false;
};

}  // namespace tavi::screens
