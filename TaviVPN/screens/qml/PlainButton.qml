import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A button drawn as its text only.
TaviButton {
    id: control
    ringRadius: 4
    property color textColor: Theme.brandAccent
    property int pixelSize: Theme.body
    padding: 0
    Accessible.name: text
    font.family: Theme.fontFamily
    font.pixelSize: pixelSize
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.textColor
        opacity: control.enabled ? (control.down ? 0.6 : 1) : 0.4
        wrapMode: Text.Wrap
    }
    background: Item {}
}
