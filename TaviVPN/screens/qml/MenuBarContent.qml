import QtQuick
import QtQuick.Layouts
import TaviVPN.Screens

// The tray panel's content: status, rates, the connect button, the last
// error and the way to the main window. 280 wide.
Item {
    id: root
    implicitWidth: 280
    implicitHeight: column.implicitHeight + 40

    MenuBarContentModel {
        id: panel
        vpn: VPN
        model: Model
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: root.width - 40
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            BrandMark {
                implicitWidth: 28
                implicitHeight: 28
                color: Theme.brandAccent
                Accessible.ignored: true
            }
            Text {
                text: "TaviVPN"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.headline
                font.weight: Font.DemiBold
                color: Theme.label
                Accessible.name: text
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: panel.headerConnected ? Theme.brandAccent : Theme.secondary
                opacity: panel.headerConnected ? 1 : 0.5
                Accessible.ignored: true
            }
        }

        Text {
            text: panel.statusText
            Accessible.name: text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.title3
            font.weight: Font.Medium
            color: Theme.label
        }

        Row {
            spacing: 24
            RateColumn { arrow: "↓"; value: panel.downloadText; title: "Загрузка" }
            RateColumn { arrow: "↑"; value: panel.uploadText; title: "Отправка" }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.divider
        }

        PanelButton {
            Layout.fillWidth: true
            text: panel.buttonTitle
            enabled: panel.buttonEnabled
            onClicked: panel.pressConnect()
        }

        Text {
            visible: panel.hasError
            Layout.fillWidth: true
            text: panel.errorText
            Accessible.name: text
            wrapMode: Text.Wrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption
            color: Theme.red
        }

        PlainButton {
            text: "Открыть TaviVPN"
            onClicked: Shell.openMainWindow()
        }
    }
}
