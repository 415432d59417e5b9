#pragma once
// The services sheet's view model: the current catalog's services and the
// catalog error line. Opening the sheet refreshes the catalog. Main thread
// only.

#include <QObject>
#include <QString>
#include <QVariantList>

#include "TaviVPN/model/app_model.h"
#include "TaviVPN/screens/window/observed_input.h"
#include "TaviVPN/screens/window/services_sheet_view.h"

namespace tavi::screens {

class ServicesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavi::AppModel* model READ model WRITE setModel NOTIFY modelChanged)
    // {id, name} per service, in catalog order; empty without a catalog.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY viewChanged)
    Q_PROPERTY(QString catalogError READ catalogError NOTIFY viewChanged)
    Q_PROPERTY(bool hasCatalogError READ hasCatalogError NOTIFY viewChanged)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)

public:
    explicit ServicesModel(QObject* parent = nullptr);

    AppModel* model() const { return model_.get(); }
    void setModel(AppModel* model);

    const ServicesSheetView& view() const { return view_; }
    QVariantList rows() const;
    QString catalogError() const { return view_.catalogError; }
    bool hasCatalogError() const { return view_.hasCatalogError; }
    static QString explanation() { return servicesExplanation(); }

    // The sheet opened: refreshes the catalog, joining a refresh that runs.
    Q_INVOKABLE void opened();

Q_SIGNALS:
    void modelChanged();
    void viewChanged();

private:
    void update();

    ObservedInput<AppModel> model_;
    ServicesSheetView view_;
};

}  // namespace tavi::screens
