#pragma once
// The server sheet's view model: the four choices with the chosen one
// marked, and the note that a change waits for the next connection while the
// VPN is in use. Main thread only.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <vector>

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/window/observed_input.h"
#include "TaviVPN/screens/window/server_row.h"
#include "TaviVPN/vpn/vpn_controller.h"

namespace tavi::screens {

class ServerSelectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::VPNController* vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
    Q_PROPERTY(tavi::AppModel* model READ model WRITE setModel NOTIFY modelChanged)
    // {id, flag, name, selected} per choice, in the fixed order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY viewChanged)
    Q_PROPERTY(bool noteShown READ noteShown NOTIFY viewChanged)
    Q_PROPERTY(QString noteText READ noteText CONSTANT)

public:
    explicit ServerSelectionModel(QObject* parent = nullptr);

    VPNController* vpn() const { return vpn_.get(); }
    void setVpn(VPNController* vpn);
    AppModel* model() const { return model_.get(); }
    void setModel(AppModel* model);

    const std::vector<ServerRow>& serverRows() const { return rows_; }
    QVariantList rows() const;
    bool noteShown() const { return noteShown_; }
    static QString noteText() { return serverNoteText(); }

    // Stores `id` as the chosen server, also when it is chosen already; ids
    // outside the list are ignored. The running tunnel is left alone.
    Q_INVOKABLE void choose(const QString& id);

Q_SIGNALS:
    void vpnChanged();
    void modelChanged();
    void viewChanged();

private:
    void update();

    ObservedInput<VPNController> vpn_;
    ObservedInput<AppModel> model_;
    std::vector<ServerRow> rows_;
    bool noteShown_ = false;
};

}  // namespace tavi::screens
