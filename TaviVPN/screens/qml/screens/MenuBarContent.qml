import QtQuick
import QtQuick.Layouts
import TaviVPN.Screens

// The tray panel's content: status, rates, the connect button, the last
// error and the way to the main window.
Item {
    id: root
    implicitWidth: Theme.panelWidth
    implicitHeight: column.implicitHeight + 2 * Theme.panelInset

    MenuBarContentModel {
        id: panel
        vpn: VPN
        model: Model
    }

    ColumnLayout {
        id: column
        x: Theme.panelInset
        y: Theme.panelInset
        width: root.width - 2 * Theme.panelInset
        spacing: Theme.groupSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.rowSpacing
            BrandMark {
                implicitWidth: Theme.panelGlyph
                implicitHeight: Theme.panelGlyph
                color: Theme.brandAccent
                Accessible.ignored: true
            }
            HeadlineText {
                text: "TaviVPN"
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                implicitWidth: Theme.statusDot
                implicitHeight: Theme.statusDot
                radius: Theme.statusDot / 2
                color: panel.headerConnected ? Theme.brandAccent : Theme.secondary
                opacity: panel.headerConnected ? 1 : Theme.idleDotOpacity
                Accessible.ignored: true
            }
        }

        BodyText {
            text: panel.statusText
            font.pixelSize: Theme.title3
            font.weight: Font.Medium
        }

        Row {
            spacing: Theme.panelRatesSpacing
            RateColumn { arrow: "↓"; value: panel.downloadText; title: "Загрузка" }
            RateColumn { arrow: "↑"; value: panel.uploadText; title: "Отправка" }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Theme.dividerWidth
            color: Theme.divider
        }

        PanelButton {
            Layout.fillWidth: true
            text: panel.buttonTitle
            enabled: panel.buttonEnabled
            onClicked: panel.pressConnect()
        }

        ErrorText {
            visible: panel.hasError
            Layout.fillWidth: true
            text: panel.errorText
        }

        PlainButton {
            text: "Открыть TaviVPN"
            onClicked: Shell.openMainWindow()
        }
    }
}
