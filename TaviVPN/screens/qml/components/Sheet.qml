import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A window-modal sheet: dims the window, sits at its top centre, closes on
// Escape or through its header's close button, and gives the focus back to
// the control that opened it (or to `focusFallback` when none had it).
Popup {
    id: sheet
    property Item focusFallback: null

    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: Theme.sheetInset
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: 0
    T.Overlay.modal: Rectangle { color: Theme.modalDim }

    readonly property FocusReturn focusReturn: FocusReturn { fallback: sheet.focusFallback }
    onAboutToShow: focusReturn.remember(parent ? parent.Window.window : null)
    onClosed: focusReturn.restore()
    background: Rectangle {
        color: Theme.panelBackground
        radius: Theme.sheetRadius
        border.color: Theme.divider
    }
}
