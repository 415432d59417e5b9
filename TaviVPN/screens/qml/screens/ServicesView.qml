import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The services sheet: what the tunnel carries, from the current catalog.
// Opening it asks for a fresh catalog (joining a refresh already running).
Sheet {
    id: sheet
    width: Theme.servicesSheetWidth
    height: Theme.servicesSheetHeight

    onOpened: services.opened()

    ServicesModel {
        id: services
        model: Model
    }

    contentItem: ColumnLayout {
        spacing: Theme.sheetSpacing

        SheetHeader {
            Layout.fillWidth: true
            title: "Что работает"
            onCloseRequested: sheet.close()
        }

        SecondaryText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: services.explanation
            font.pixelSize: Theme.subheadline
        }

        ScrollView {
            id: list
            objectName: "servicesList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            clip: true

            Rectangle {
                width: list.availableWidth
                implicitHeight: rows.implicitHeight
                height: Math.max(implicitHeight, list.availableHeight)
                radius: Theme.listRadius
                color: Theme.panelFill

                Column {
                    id: rows
                    width: parent.width
                    Repeater {
                        model: services.rows
                        delegate: Item {
                            required property var modelData
                            width: rows.width
                            implicitHeight: name.implicitHeight + 2 * Theme.listRowInset
                            BodyText {
                                id: name
                                x: Theme.listRowInset
                                anchors.verticalCenter: parent.verticalCenter
                                text: parent.modelData.name
                            }
                            Symbol {
                                x: parent.width - Theme.listRowInset - width
                                anchors.verticalCenter: parent.verticalCenter
                                width: Theme.checkmark
                                height: Theme.checkmark
                                name: "checkmark"
                                color: Theme.brandAccent
                            }
                        }
                    }
                }
            }
        }

        ErrorText {
            visible: services.hasCatalogError
            Layout.fillWidth: true
            text: services.catalogError
            font.pixelSize: Theme.body
        }
    }
}
