import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A tappable rounded row: the whole rectangle is the button.
TaviButton {
    id: control
    property color fill: Theme.panelFill
    property int radius: Theme.cardRadius
    ringRadius: radius
    property int inset: Theme.cardInset
    padding: inset
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    background: Rectangle {
        radius: control.radius
        color: control.fill
        opacity: control.down ? Theme.pressedRowOpacity : 1
    }
}
