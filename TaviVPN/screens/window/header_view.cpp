/*
 * Maps the current screen to the button's look, naming the screen it leads to.
 */
#include "TaviVPN/screens/window/header_view.h"

namespace tavi::screens {

HeaderView headerView(bool settings) {
    if (settings) return {QStringLiteral("xmark"), QStringLiteral("К подключению")};
    return {QStringLiteral("sliders"), QStringLiteral("Настройки")};
}

}  // namespace tavi::screens
