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
            width: Math.min(scroll.availableWidth - 2 * Theme.screenInset, Theme.screenMaxWidth)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.screenSpacing

            LargeTitleText {
                Layout.topMargin: Theme.screenInset
                text: "Настройки"
                Accessible.role: Accessible.Heading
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
                    BodyText {
                        text: "Что работает"
                        Accessible.ignored: true
                    }
                    Item { Layout.fillWidth: true }
                    Symbol {
                        implicitWidth: Theme.chevron
                        implicitHeight: Theme.chevron
                        name: "chevron.right"
                        color: Theme.secondary
                    }
                }
            }

            // Without a tray the window carries the tray menu's commands.
            ColumnLayout {
                visible: !Shell.trayAvailable
                spacing: Theme.itemSpacing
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

            SecondaryText {
                Layout.bottomMargin: Theme.screenInset
                text: settingsModel.versionText
            }
        }
    }

    SheetOnDemand {
        id: servicesSheet
        host: root
        component: Component { ServicesView {} }
    }
}
