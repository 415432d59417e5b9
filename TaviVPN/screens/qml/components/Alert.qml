import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// An alert: a sheet a third of the way down the window with a title, a
// message and the one button "Понятно". It follows `shown`; closing it
// (button or Escape) while it is still to be shown reports `dismissed`.
// Return presses the button; the focus goes back where it was.
Sheet {
    id: alert
    property bool shown: false
    property string title
    property string message
    // A short message is centred under the title; a paragraph reads better
    // from the left.
    property int messageAlignment: Text.AlignHCenter
    signal dismissed()

    padding: Theme.alertInset
    y: parent ? Math.round((parent.height - height) / 3) : 0

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onOpened: okButton.forceActiveFocus()
    // Runs besides the sheet's own handler, which gives the focus back.
    onClosed: if (shown) dismissed()

    contentItem: ColumnLayout {
        spacing: Theme.itemSpacing
        Accessible.role: Accessible.AlertMessage
        Accessible.name: alert.title

        HeadlineText {
            Layout.fillWidth: true
            text: alert.title
            Accessible.role: Accessible.Heading
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        BodyText {
            Layout.fillWidth: true
            text: alert.message
            wrapMode: Text.Wrap
            horizontalAlignment: alert.messageAlignment
            font.pixelSize: Theme.subheadline
        }
        PanelButton {
            id: okButton
            Layout.fillWidth: true
            Layout.topMargin: Theme.alertButtonGap
            inset: Theme.alertButtonInset
            text: "Понятно"
            onClicked: alert.close()
        }
    }
}
