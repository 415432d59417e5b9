import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A tappable rounded row: the whole rectangle is the button.
TaviButton {
    id: control
    property color fill: Theme.panelFill
    property int radius: 18
    ringRadius: radius
    property int inset: 20
    padding: inset
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    background: Rectangle {
        radius: control.radius
        color: control.fill
        opacity: control.down ? 0.7 : 1
    }
}
