import QtQuick
import TaviVPN.Screens
import QtQuick.Controls.Basic

// A round button drawn as a symbol centred on a panelFill circle: the
// window's settings button, a sheet's close button.
TaviButton {
    id: control
    property int diameter
    property string symbol
    property int symbolSize
    implicitWidth: diameter
    implicitHeight: diameter
    ringRadius: diameter / 2
    padding: 0
    background: Rectangle {
        radius: control.diameter / 2
        color: Theme.panelFill
    }
    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            width: control.symbolSize
            height: control.symbolSize
            name: control.symbol
            color: Theme.label
            opacity: control.down ? Theme.pressedContentOpacity : 1
        }
    }
}
