import QtQuick
import QtQuick.Controls.Basic
import TaviVPN.Screens

// Every button of the screens: reachable with Tab, pressed with Return,
// Enter or Space, and drawn with the focus ring while focused from the
// keyboard. `ringRadius` follows the button's own corners.
Button {
    id: control
    property real ringRadius: 0
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: pressFromKeyboard()
    Keys.onEnterPressed: pressFromKeyboard()

    function pressFromKeyboard() {
        if (control.enabled && control.visible) control.clicked()
    }

    FocusRing {
        control: control
        controlRadius: control.ringRadius
    }
}
