import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The settings screen: the account, the list of services, the version.
// Each time it is shown it reloads the account.
Item {
    id: root

    SettingsViewModel {
        id: settingsModel
        vpn: VPN
        account: Account
    }
    Component.onCompleted: settingsModel.shown()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 56, 480)
            x: (scroll.availableWidth - width) / 2
            spacing: 24

            Text {
                Layout.topMargin: 28
                text: "Настройки"
                Accessible.name: text
                Accessible.role: Accessible.Heading
                font.family: Theme.fontFamily
                font.pixelSize: 28
                font.weight: Font.Medium
                color: Theme.label
            }

            AccountPanel {
                Layout.fillWidth: true
                settings: settingsModel
            }

            RoundedRow {
                Layout.fillWidth: true
                text: "Что работает"
                Accessible.name: text
                onClicked: servicesSheet.open()
                contentItem: RowLayout {
                    Text {
                        text: "Что работает"
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.body
                        color: Theme.label
                        Accessible.ignored: true
                    }
                    Item { Layout.fillWidth: true }
                    Symbol {
                        implicitWidth: 12
                        implicitHeight: 12
                        name: "chevron.right"
                        color: Theme.secondary
                    }
                }
            }

            // Without a tray the window carries the tray menu's commands.
            ColumnLayout {
                visible: !Shell.trayAvailable
                spacing: 12
                PlainButton {
                    text: "Проверить обновления…"
                    enabled: Shell.canCheckForUpdates
                    onClicked: Shell.checkForUpdates()
                }
                PlainButton {
                    text: "Выйти из TaviVPN"
                    textColor: Theme.secondary
                    onClicked: Shell.quit()
                }
            }

            Text {
                Layout.bottomMargin: 28
                text: settingsModel.versionText
                Accessible.name: text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
        }
    }

    ServicesView { id: servicesSheet }
}
