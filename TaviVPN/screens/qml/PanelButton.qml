import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// The accent button: white title on a rounded accent rectangle, full width.
TaviButton {
    id: control
    property int inset: 10
    property int radius: 10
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
        opacity: control.enabled ? (control.down ? 0.85 : 1) : 0.4
    }
}
