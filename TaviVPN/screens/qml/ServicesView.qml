import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The services sheet: what the tunnel carries, from the current catalog.
// Opening it asks for a fresh catalog (joining a refresh already running).
Sheet {
    id: sheet
    width: 380
    height: 610

    onOpened: services.opened()

    ServicesModel {
        id: services
        model: Model
    }

    contentItem: ColumnLayout {
        spacing: 20

        SheetHeader {
            Layout.fillWidth: true
            title: "Что работает"
            onCloseRequested: sheet.close()
        }

        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: services.explanation
            Accessible.name: text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.subheadline
            color: Theme.secondary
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
                radius: 16
                color: Theme.panelFill

                Column {
                    id: rows
                    width: parent.width
                    Repeater {
                        model: services.rows
                        delegate: Item {
                            required property var modelData
                            width: rows.width
                            implicitHeight: name.implicitHeight + 32
                            Text {
                                id: name
                                x: 16
                                anchors.verticalCenter: parent.verticalCenter
                                text: parent.modelData.name
                                Accessible.name: text
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.body
                                color: Theme.label
                            }
                            Symbol {
                                x: parent.width - 16 - width
                                anchors.verticalCenter: parent.verticalCenter
                                width: 14
                                height: 14
                                name: "checkmark"
                                color: Theme.brandAccent
                            }
                        }
                    }
                }
            }
        }

        Text {
            visible: services.hasCatalogError
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: services.catalogError
            Accessible.name: text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.body
            color: Theme.red
        }
    }
}
