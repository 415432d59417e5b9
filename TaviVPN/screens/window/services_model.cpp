/*
 * Mirrors the observed model's catalog and catalog error as a sheet view. Opening the sheet only
 * starts a refresh; its outcome reaches view_ through the two change signals and update().
 */
#include "TaviVPN/screens/window/services_model.h"

#include "TaviVPN/screens/window/variant_list.h"

namespace tavi::screens {

ServicesModel::ServicesModel(QObject* parent)
    : QObject(parent), model_({&AppModel::catalogChanged, &AppModel::catalogErrorChanged}) {}

void ServicesModel::setModel(AppModel* model) {
    const auto gone = [this] {
        Q_EMIT modelChanged();
        update();
    };
    if (model_.set(model, this, [this] { update(); }, gone)) gone();
}

QVariantList ServicesModel::rows() const { return toVariantList(view_.rows); }

void ServicesModel::opened() {
    if (auto* model = model_.get()) model->startRefresh();
}

void ServicesModel::update() {
    const AppModel* model = model_.get();
    // Losing the model falls back to a default view, which clears old rows and the error.
    auto next = model ? servicesSheetView(model->catalog(), model->catalogError()) : ServicesSheetView{};
    if (next == view_) return;
    view_ = std::move(next);
    Q_EMIT viewChanged();
}

}  // namespace tavi::screens
