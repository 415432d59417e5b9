import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A plain text field on a rounded panel. Return starts nothing.
TextField {
    id: field
    padding: 14
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    color: Theme.label
    placeholderTextColor: Theme.secondary
    selectByMouse: true
    Accessible.name: placeholderText
    background: Rectangle {
        radius: 10
        color: Theme.panelFill
        border.width: field.activeFocus ? 1 : 0
        border.color: Qt.rgba(Theme.brandAccent.r, Theme.brandAccent.g, Theme.brandAccent.b, 0.5)
    }
    opacity: enabled ? 1 : 0.5
}
