import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A plain text field on a rounded panel. Return starts nothing.
TextField {
    id: field
    padding: Theme.fieldInset
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    color: Theme.label
    placeholderTextColor: Theme.secondary
    selectByMouse: true
    Accessible.name: placeholderText
    background: Rectangle {
        radius: Theme.controlRadius
        color: Theme.panelFill
        border.width: field.activeFocus ? Theme.focusRingWidth : 0
        border.color: Theme.focusRing
    }
    opacity: enabled ? 1 : Theme.disabledOpacity
}
