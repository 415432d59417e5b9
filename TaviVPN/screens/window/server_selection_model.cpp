/*
 * Keeps the server rows and the note flag in step with the watched model and controller. Their
 * signals lead to update(), which publishes a change in either value with a single viewChanged.
 */
#include "TaviVPN/screens/window/server_selection_model.h"

#include "TaviVPN/screens/window/variant_list.h"

namespace tavi::screens {

// The rows are filled here, so the list is complete before a model is set.
ServerSelectionModel::ServerSelectionModel(QObject* parent)
    : QObject(parent),
      vpn_({&VPNController::statusChanged}),
      model_({&AppModel::internationalServerChanged}),
      rows_(screens::serverRows(QString())) {}

void ServerSelectionModel::setVpn(VPNController* vpn) {
    const auto gone = [this] {
        Q_EMIT vpnChanged();
        update();
    };
    if (vpn_.set(vpn, this, [this] { update(); }, gone)) gone();
}

void ServerSelectionModel::setModel(AppModel* model) {
    const auto gone = [this] {
        Q_EMIT modelChanged();
        update();
    };
    if (model_.set(model, this, [this] { update(); }, gone)) gone();
}

QVariantList ServerSelectionModel::rows() const { return toVariantList(rows_); }

void ServerSelectionModel::choose(const QString& id) {
    // rows_ is not changed here; the mark moves when internationalServerChanged runs update().
    if (auto* model = model_.get(); model && isServerChoice(id)) model->setInternationalServer(id);
}

void ServerSelectionModel::update() {
    // Without a model no row is marked.
    auto rows = screens::serverRows(model_.get() ? model_.get()->internationalServer() : QString());
    const bool noteShown = vpn_.get() && vpn_.get()->isActive();
    // Both values are compared, since a status change can leave the rows alone yet flip the note.
    if (rows == rows_ && noteShown == noteShown_) return;
    rows_ = std::move(rows);
    noteShown_ = noteShown;
    Q_EMIT viewChanged();
}

}  // namespace tavi::screens
