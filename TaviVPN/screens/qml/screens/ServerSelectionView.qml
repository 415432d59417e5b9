import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The server sheet: four choices; choosing one stores it and closes.
Sheet {
    id: sheet
    width: Theme.serverSheetWidth

    ServerSelectionModel {
        id: servers
        vpn: VPN
        model: Model
    }

    contentItem: ColumnLayout {
        spacing: Theme.sheetSpacing

        SheetHeader {
            Layout.fillWidth: true
            title: "Сервер"
            onCloseRequested: sheet.close()
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.choiceSpacing
            Repeater {
                model: servers.rows
                delegate: RoundedRow {
                    id: row
                    required property var modelData
                    Layout.fillWidth: true
                    radius: Theme.choiceRadius
                    inset: Theme.listRowInset
                    fill: modelData.selected ? Theme.selectedRowFill : Theme.panelFill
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
                        spacing: Theme.itemSpacing
                        // The flag is a picture more than text: it keeps the
                        // desktop's default font and colour.
                        Text {
                            text: row.modelData.flag
                            font.pixelSize: Theme.title2
                            Accessible.ignored: true
                        }
                        BodyText {
                            text: row.modelData.name
                            Accessible.ignored: true
                        }
                        Item { Layout.fillWidth: true }
                        Symbol {
                            visible: row.modelData.selected
                            implicitWidth: Theme.checkmark
                            implicitHeight: Theme.checkmark
                            name: "checkmark"
                            color: Theme.brandAccent
                        }
                    }
                }
            }
        }

        SecondaryText {
            visible: servers.noteShown
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: servers.noteText
            font.pixelSize: Theme.footnote
        }
    }
}
