import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The window's content: the header above the connection screen or the
// settings screen. Each switch builds the screen afresh.
Item {
    id: root

    HeaderModel { id: header }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 20
            Layout.bottomMargin: 12
            spacing: 0

            BrandMark {
                implicitWidth: 30
                implicitHeight: 30
                Layout.rightMargin: 8
                color: Theme.brandAccent
                Accessible.ignored: true
            }
            Text {
                text: "тави"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.title2
                font.weight: Font.DemiBold
                color: Theme.label
            }
            Text {
                text: "vpn"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.title2
                color: Theme.brandAccent
            }
            Item { Layout.fillWidth: true }
            TaviButton {
                id: settingsButton
                implicitWidth: 40
                implicitHeight: 40
                ringRadius: 20
                padding: 0
                Accessible.name: header.accessibleName
                background: Rectangle {
                    radius: 20
                    color: Theme.panelFill
                }
                contentItem: Item {
                    Symbol {
                        anchors.centerIn: parent
                        width: 17
                        height: 17
                        name: header.symbol
                        color: Theme.label
                        opacity: settingsButton.down ? 0.6 : 1
                    }
                }
                onClicked: header.toggle()
            }
        }

        StackView {
            id: stack
            Layout.fillWidth: true
            Layout.fillHeight: true
            initialItem: connectionScreen

            replaceEnter: Transition {
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200; easing.type: Easing.InOutQuad }
            }
            replaceExit: Transition {
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200; easing.type: Easing.InOutQuad }
            }

            Connections {
                target: header
                function onSettingsChanged() {
                    stack.replace(header.settings ? settingsScreen : connectionScreen)
                }
            }
        }
    }

    Component { id: connectionScreen; ConnectionView {} }
    Component { id: settingsScreen; SettingsView {} }
}
