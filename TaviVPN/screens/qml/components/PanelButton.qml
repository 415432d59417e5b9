import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// The accent button: white title on a rounded accent rectangle, full width.
TaviButton {
    id: control
    property int inset: Theme.buttonInset
    property int radius: Theme.controlRadius
    ringRadius: radius
    padding: inset
    Accessible.name: text
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    font.weight: Font.Medium
    contentItem: Text {
        text: control.text
        font: control.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: control.radius
        color: Theme.brandAccent
        opacity: control.enabled ? (control.down ? Theme.pressedFillOpacity : 1) : Theme.disabledOpacity
    }
}
