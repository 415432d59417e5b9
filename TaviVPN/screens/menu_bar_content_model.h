#pragma once
// What the tray panel shows, decided from the VPN controller: the panel's
// QML only lays these values out.

#include <QLocale>
#include <QObject>
#include <QString>

#include <optional>

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/status_dot.h"
#include "TaviVPN/screens/window/observed_input.h"
#include "TaviVPN/vpn/vpn_controller.h"
#include "platform/vpn/vpn_status.h"

namespace tavi::screens {

struct PanelState {
    vpn::VPNStatus status = vpn::VPNStatus::disconnected;
    bool busy = false;
    bool hasTrafficSample = false;
    double downloadMbps = 0;
    double uploadMbps = 0;
    std::optional<QString> errorMessage;
};

struct PanelView {
    QString statusText;
    bool headerConnected = false;  // the header circle in the accent colour
    StatusDot dot = StatusDot::none;
    QString downloadText;          // "—" or the rate, one fraction digit
    QString uploadText;
    QString buttonTitle;           // "Отключить" / "Подключить"
    bool buttonEnabled = false;
    QString errorText;             // empty: no error line

    bool operator==(const PanelView&) const = default;
};

PanelView panelView(const PanelState& state, const QLocale& locale = QLocale());

class MenuBarContentModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::VPNController* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
    Q_PROPERTY(tavi::AppModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY viewChanged)
    Q_PROPERTY(bool headerConnected READ headerConnected NOTIFY viewChanged)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY viewChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY viewChanged)
    Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY viewChanged)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY viewChanged)

public:
    explicit MenuBarContentModel(QObject* parent = nullptr);

    VPNController* vpn() const { return vpn_.get(); }
    void setVpn(VPNController* vpn);
    AppModel* model() const { return model_.get(); }
    void setModel(AppModel* model);

    const PanelView& view() const { return view_; }
    QString statusText() const { return view_.statusText; }
    bool headerConnected() const { return view_.headerConnected; }
    QString downloadText() const { return view_.downloadText; }
    QString uploadText() const { return view_.uploadText; }
    QString buttonTitle() const { return view_.buttonTitle; }
    bool buttonEnabled() const { return view_.buttonEnabled; }
    QString errorText() const { return view_.errorText; }
    bool hasError() const { return !view_.errorText.isEmpty(); }

    // The connect button: a new connection clears the last error first;
    // an active tunnel is stopped. Ignored while the button is disabled.
    Q_INVOKABLE void pressConnect();

Q_SIGNALS:
    void vpnChanged();
    void modelChanged();
    void viewChanged();

private:
    void update();

    ObservedInput<VPNController> vpn_;
    ObservedInput<AppModel> model_{};
    PanelView view_;
};

}  // namespace tavi::screens
