import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A button drawn as its text only.
TaviButton {
    id: control
    ringRadius: Theme.textButtonRingRadius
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
        opacity: control.enabled ? (control.down ? Theme.pressedContentOpacity : 1) : Theme.disabledOpacity
        wrapMode: Text.Wrap
    }
    background: Item {}
}
