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
            width: Math.min(scroll.availableWidth - 2 * Theme.screenInset, Theme.screenMaxWidth)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.screenSpacing

            // Status block.
            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: Theme.connectionInset
                spacing: Theme.statusSpacing

                LargeTitleText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.statusText
                }
                SecondaryText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Нужные сервисы ближе"
                    font.pixelSize: Theme.subheadline
                }
                TaviButton {
                    id: power
                    readonly property int haloSize: Theme.powerButton + 2 * Theme.powerHalo
                    ringRadius: haloSize / 2
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: Theme.powerMargin
                    Layout.bottomMargin: Theme.powerMargin
                    implicitWidth: haloSize
                    implicitHeight: haloSize
                    padding: 0
                    enabled: screen.powerEnabled
                    Accessible.name: screen.powerAccessibleName
                    onClicked: screen.pressPower()
                    background: Rectangle {
                        radius: width / 2
                        color: Theme.accentTint(screen.haloOpacity)
                    }
                    contentItem: Item {
                        Rectangle {
                            anchors.centerIn: parent
                            width: Theme.powerButton
                            height: Theme.powerButton
                            radius: Theme.powerButton / 2
                            color: Theme.brandAccent
                            opacity: power.enabled ? (power.down ? Theme.pressedFillOpacity : 1)
                                                   : Theme.disabledOpacity
                            Symbol {
                                anchors.centerIn: parent
                                width: Theme.powerSymbol
                                height: Theme.powerSymbol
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
                    spacing: Theme.ratesSpacing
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
                spacing: Theme.itemSpacing

                RoundedRow {
                    id: serverCard
                    Layout.fillWidth: true
                    inset: Theme.serverCardInset
                    Accessible.name: "Зарубежные сервисы, " + screen.serverName
                    onClicked: serverSheet.open()
                    contentItem: RowLayout {
                        spacing: Theme.itemSpacing
                        Symbol {
                            implicitWidth: Theme.cardSymbol
                            implicitHeight: Theme.cardSymbol
                            name: "globe"
                            color: Theme.brandAccent
                        }
                        ColumnLayout {
                            spacing: Theme.tightSpacing
                            SecondaryText {
                                text: "Зарубежные сервисы"
                                Accessible.ignored: true
                            }
                            BodyText {
                                text: screen.serverName
                                font.weight: Font.Medium
                                Accessible.ignored: true
                            }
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
                SecondaryText {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Остальной интернет — напрямую"
                }
            }

            TaviButton {
                id: servicesLink
                ringRadius: Theme.linkRingRadius
                Layout.alignment: Qt.AlignHCenter
                padding: Theme.linkInset
                Accessible.name: "Что работает"
                background: Item {}
                onClicked: servicesSheet.open()
                contentItem: Row {
                    spacing: Theme.linkSpacing
                    opacity: servicesLink.down ? Theme.pressedContentOpacity : 1
                    BodyText {
                        text: "Что работает"
                        font.pixelSize: Theme.subheadline
                        color: Theme.brandAccent
                        Accessible.ignored: true
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: Theme.linkSymbol
                        height: Theme.linkSymbol
                        name: "arrow.up.right"
                        color: Theme.brandAccent
                    }
                }
            }

            ErrorText {
                visible: screen.hasCatalogError
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.connectionInset
                horizontalAlignment: Text.AlignHCenter
                text: screen.catalogError
            }
            Item { implicitHeight: screen.hasCatalogError ? 0 : Theme.connectionInset }
        }
    }

    SheetOnDemand {
        id: serverSheet
        host: root
        component: Component { ServerSelectionView {} }
    }
    SheetOnDemand {
        id: servicesSheet
        host: root
        component: Component { ServicesView {} }
    }

    ConnectionAlert {
        shown: screen.alertShown
        message: screen.alertText
        focusFallback: power
        onDismissed: screen.dismissAlert()
    }
}
