import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The connection screen: status, the power button, the rates, the server
// card and the way to the list of services.
Item {
    id: root

    ConnectionViewModel {
        id: screen
        vpn: VPN
        model: Model
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            id: column
            width: Math.min(scroll.availableWidth - 56, 480)
            x: (scroll.availableWidth - width) / 2
            spacing: 24

            // Status block.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 24
                spacing: 10

                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.statusText
                    Accessible.name: text
                    font.family: Theme.fontFamily
                    font.pixelSize: 28
                    font.weight: Font.Medium
                    color: Theme.label
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Нужные сервисы ближе"
                    Accessible.name: text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.subheadline
                    color: Theme.secondary
                }
                TaviButton {
                    id: power
                    ringRadius: 82
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 22
                    Layout.bottomMargin: 22
                    implicitWidth: 164
                    implicitHeight: 164
                    padding: 0
                    enabled: screen.powerEnabled
                    Accessible.name: screen.powerAccessibleName
                    onClicked: screen.pressPower()
                    background: Rectangle {
                        radius: width / 2
                        color: Qt.rgba(Theme.brandAccent.r, Theme.brandAccent.g, Theme.brandAccent.b,
                                       screen.haloOpacity)
                    }
                    contentItem: Item {
                        Rectangle {
                            anchors.centerIn: parent
                            width: 140
                            height: 140
                            radius: 70
                            color: Theme.brandAccent
                            opacity: power.enabled ? (power.down ? 0.85 : 1) : 0.5
                            Symbol {
                                anchors.centerIn: parent
                                width: 44
                                height: 44
                                name: "power"
                                color: "white"
                            }
                        }
                    }
                }
                // The rates keep their place while hidden, so nothing jumps.
                Row {
                    objectName: "ratesRow"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 32
                    opacity: screen.ratesVisible ? 1 : 0
                    RateReadout {
                        symbol: "arrow.down"
                        label: "Загрузка"
                        value: screen.downloadText
                        shown: screen.ratesVisible
                    }
                    RateReadout {
                        symbol: "arrow.up"
                        label: "Отправка"
                        value: screen.uploadText
                        shown: screen.ratesVisible
                    }
                }
            }

            // Server block.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12

                RoundedRow {
                    id: serverCard
                    Layout.fillWidth: true
                    inset: 18
                    Accessible.name: "Зарубежные сервисы, " + screen.serverName
                    onClicked: serverSheet.open()
                    contentItem: RowLayout {
                        spacing: 12
                        Symbol {
                            implicitWidth: 22
                            implicitHeight: 22
                            name: "globe"
                            color: Theme.brandAccent
                        }
                        ColumnLayout {
                            spacing: 5
                            Text {
                                text: "Зарубежные сервисы"
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.caption
                                color: Theme.secondary
                                Accessible.ignored: true
                            }
                            Text {
                                text: screen.serverName
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.body
                                font.weight: Font.Medium
                                color: Theme.label
                                Accessible.ignored: true
                            }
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
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Остальной интернет — напрямую"
                    Accessible.name: text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.caption
                    color: Theme.secondary
                }
            }

            TaviButton {
                id: servicesLink
                ringRadius: 8
                Layout.alignment: Qt.AlignHCenter
                padding: 10
                Accessible.name: "Что работает"
                background: Item {}
                onClicked: servicesSheet.open()
                contentItem: Row {
                    spacing: 6
                    opacity: servicesLink.down ? 0.6 : 1
                    Text {
                        text: "Что работает"
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.subheadline
                        color: Theme.brandAccent
                        Accessible.ignored: true
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 10
                        height: 10
                        name: "arrow.up.right"
                        color: Theme.brandAccent
                    }
                }
            }

            Text {
                visible: screen.hasCatalogError
                Layout.fillWidth: true
                Layout.bottomMargin: 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: screen.catalogError
                Accessible.name: text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.caption
                color: Theme.red
            }
            Item { implicitHeight: screen.hasCatalogError ? 0 : 24 }
        }
    }

    ServerSelectionView { id: serverSheet }
    ServicesView { id: servicesSheet }

    ConnectionAlert {
        shown: screen.alertShown
        message: screen.alertText
        focusFallback: power
        onDismissed: screen.dismissAlert()
    }
}
