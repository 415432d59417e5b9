import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A window-modal sheet: dims the window, sits at its top centre, closes on
// Escape or through its header's close button, and gives the focus back to
// the control that opened it.
Popup {
    id: sheet
    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 24
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: 0
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.18) }

    readonly property FocusReturn focusReturn: FocusReturn {}
    onAboutToShow: focusReturn.remember(parent ? parent.Window.window : null)
    onClosed: focusReturn.restore()
    background: Rectangle {
        color: Theme.panelBackground
        radius: 12
        border.color: Theme.divider
    }
}
