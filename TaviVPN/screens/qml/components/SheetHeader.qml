import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// A sheet's title bar: the title and a round close button.
RowLayout {
    id: header
    property string title
    signal closeRequested()
    spacing: Theme.rowSpacing

    HeadlineText {
        text: header.title
        Accessible.role: Accessible.Heading
        font.pixelSize: Theme.title2
    }
    Item { Layout.fillWidth: true }
    CircleButton {
        diameter: Theme.closeButton
        symbol: "xmark"
        symbolSize: Theme.closeSymbol
        Accessible.name: "Закрыть"
        onClicked: header.closeRequested()
    }
}
