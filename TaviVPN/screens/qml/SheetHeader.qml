import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// A sheet's title bar: the title and a round close button.
RowLayout {
    id: header
    property string title
    signal closeRequested()
    spacing: 8

    Text {
        text: header.title
        Accessible.name: text
        Accessible.role: Accessible.Heading
        font.family: Theme.fontFamily
        font.pixelSize: Theme.title2
        font.weight: Font.DemiBold
        color: Theme.label
    }
    Item { Layout.fillWidth: true }
    TaviButton {
        id: close
        implicitWidth: 32
        implicitHeight: 32
        ringRadius: 16
        padding: 0
        Accessible.name: "Закрыть"
        background: Rectangle {
            radius: 16
            color: Theme.panelFill
        }
        contentItem: Item {
            Symbol {
                anchors.centerIn: parent
                width: 12
                height: 12
                name: "xmark"
                color: Theme.label
                opacity: close.down ? 0.6 : 1
            }
        }
        onClicked: header.closeRequested()
    }
}
