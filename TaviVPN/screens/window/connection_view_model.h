#pragma once
// The connection screen's view model: observes the VPN controller and the
// application model that QML hands it and publishes what the screen shows
// (ConnectionScreenView). Main thread only.

#include <QObject>
#include <QString>

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/window/connection_screen_view.h"
#include "TaviVPN/screens/window/observed_input.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

class ConnectionViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::VPNController* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
    Q_PROPERTY(tavi::AppModel* model READ model WRITE setModel NOTIFY modelChanged)

    Q_PROPERTY(QString statusText READ statusText NOTIFY viewChanged)
    Q_PROPERTY(QString powerAccessibleName READ powerAccessibleName NOTIFY viewChanged)
    Q_PROPERTY(bool powerEnabled READ powerEnabled NOTIFY viewChanged)
    Q_PROPERTY(double haloOpacity READ haloOpacity NOTIFY viewChanged)
    Q_PROPERTY(bool ratesVisible READ ratesVisible NOTIFY viewChanged)
    Q_PROPERTY(QString downloadText READ downloadText NOTIFY viewChanged)
    Q_PROPERTY(QString uploadText READ uploadText NOTIFY viewChanged)
    Q_PROPERTY(QString serverName READ serverName NOTIFY viewChanged)
    Q_PROPERTY(QString catalogError READ catalogError NOTIFY viewChanged)
    Q_PROPERTY(bool hasCatalogError READ hasCatalogError NOTIFY viewChanged)
    Q_PROPERTY(bool alertShown READ alertShown NOTIFY viewChanged)
    Q_PROPERTY(QString alertText READ alertText NOTIFY viewChanged)

public:
    explicit ConnectionViewModel(QObject* parent = nullptr);

    VPNController* vpn() const { return vpn_.get(); }
    void setVpn(VPNController* vpn);
    AppModel* model() const { return model_.get(); }
    void setModel(AppModel* model);

    const ConnectionScreenView& view() const { return view_; }
    QString statusText() const { return view_.statusText; }
    QString powerAccessibleName() const { return view_.powerAccessibleName; }
    bool powerEnabled() const { return view_.powerEnabled; }
    double haloOpacity() const { return view_.haloOpacity; }
    bool ratesVisible() const { return view_.ratesVisible; }
    QString downloadText() const { return view_.downloadText; }
    QString uploadText() const { return view_.uploadText; }
    QString serverName() const { return view_.serverName; }
    QString catalogError() const { return view_.catalogError; }
    bool hasCatalogError() const { return view_.hasCatalogError; }
    bool alertShown() const { return view_.alertShown; }
    QString alertText() const { return view_.alertText; }

    // Connects or disconnects with the chosen server; the error message is
    // left as it is. Does nothing while the button is disabled.
    Q_INVOKABLE void pressPower();
    // The alert was dismissed: clears the error message.
    Q_INVOKABLE void dismissAlert();

Q_SIGNALS:
    void vpnChanged();
    void modelChanged();
    void viewChanged();

private:
    ConnectionScreenState state() const;
    void update();

    ObservedInput<VPNController> vpn_;
    ObservedInput<AppModel> model_;
    ConnectionScreenView view_;
};

}  // namespace tavi::screens
