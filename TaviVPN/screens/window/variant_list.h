#pragma once
// Rows as the QVariantList a QML list binds to.

#include <QVariantList>

#include <vector>

namespace tavi::screens {

template <typename Row>
QVariantList toVariantList(const std::vector<Row>& rows) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(rows.size()));
    for (const auto& row : rows) list.push_back(row.toVariant());
    return list;
}

}  // namespace tavi::screens
