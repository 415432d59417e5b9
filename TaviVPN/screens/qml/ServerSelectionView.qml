import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The server sheet: four choices; choosing one stores it and closes.
Sheet {
    id: sheet
    width: 360

    ServerSelectionModel {
        id: servers
        vpn: VPN
        model: Model
    }

    contentItem: ColumnLayout {
        spacing: 20

        SheetHeader {
            Layout.fillWidth: true
            title: "Сервер"
            onCloseRequested: sheet.close()
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: servers.rows
                delegate: RoundedRow {
                    id: row
                    required property var modelData
                    Layout.fillWidth: true
                    radius: 14
                    inset: 16
                    fill: modelData.selected
                          ? Qt.rgba(Theme.brandAccent.r, Theme.brandAccent.g, Theme.brandAccent.b, 0.08)
                          : Theme.panelFill
                    Accessible.name: modelData.name
                    Accessible.selectable: true
                    Accessible.selected: modelData.selected
                    // Close first: choosing rebuilds the rows, this one included.
                    onClicked: {
                        const id = modelData.id
                        sheet.close()
                        servers.choose(id)
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        Text {
                            text: row.modelData.flag
                            font.pixelSize: Theme.title2
                            Accessible.ignored: true
                        }
                        Text {
                            text: row.modelData.name
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.body
                            color: Theme.label
                            Accessible.ignored: true
                        }
                        Item { Layout.fillWidth: true }
                        Symbol {
                            visible: row.modelData.selected
                            implicitWidth: 14
                            implicitHeight: 14
                            name: "checkmark"
                            color: Theme.brandAccent
                        }
                    }
                }
            }
        }

        Text {
            visible: servers.noteShown
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: servers.noteText
            Accessible.name: text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.footnote
            color: Theme.secondary
        }
    }
}
