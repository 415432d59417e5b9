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
            Layout.leftMargin: Theme.screenInset
            Layout.rightMargin: Theme.screenInset
            Layout.topMargin: Theme.headerTopInset
            Layout.bottomMargin: Theme.headerBottomInset
            spacing: 0

            BrandMark {
                implicitWidth: Theme.wordmarkGlyph
                implicitHeight: Theme.wordmarkGlyph
                Layout.rightMargin: Theme.wordmarkGap
                color: Theme.brandAccent
                Accessible.ignored: true
            }
            // The wordmark is read by no screen reader: the window's title
            // names the application.
            BodyText {
                text: "тави"
                font.pixelSize: Theme.title2
                font.weight: Font.DemiBold
                Accessible.ignored: true
            }
            BodyText {
                text: "vpn"
                font.pixelSize: Theme.title2
                color: Theme.brandAccent
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: true }
            CircleButton {
                diameter: Theme.headerButton
                symbol: header.symbol
                symbolSize: Theme.headerSymbol
                Accessible.name: header.accessibleName
                onClicked: header.toggle()
            }
        }

        StackView {
            id: stack
            Layout.fillWidth: true
            Layout.fillHeight: true
            initialItem: connectionScreen

            replaceEnter: Transition {
                NumberAnimation {
                    property: "opacity"; from: 0; to: 1
                    duration: Theme.screenSwitchDuration; easing.type: Easing.InOutQuad
                }
            }
            replaceExit: Transition {
                NumberAnimation {
                    property: "opacity"; from: 1; to: 0
                    duration: Theme.screenSwitchDuration; easing.type: Easing.InOutQuad
                }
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
