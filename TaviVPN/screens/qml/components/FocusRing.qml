import QtQuick
import TaviVPN.Screens

// The keyboard focus ring: an accent outline just outside its control,
// shown while the control has focus from the keyboard (Tab, Shift+Tab).
Rectangle {
    property Item control: parent
    property real controlRadius: 0
    parent: control
    anchors.fill: parent
    anchors.margins: -Theme.focusRingGap - Theme.focusRingWidth
    radius: controlRadius + Theme.focusRingGap + Theme.focusRingWidth
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: Theme.focusRing
    visible: control.visualFocus === true
    z: 100
}
