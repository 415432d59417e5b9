import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import TaviVPN.Screens

// The connection alert "Подключение": shown while there is an error, with
// one button; dismissing it (button or Escape) reports `dismissed`.
Popup {
    id: alert
    property bool shown: false
    property string message
    // The control the alert is about, focused afterwards when no other was.
    property Item focusFallback: null
    signal dismissed()

    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: 300
    padding: 20
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 3) : 0
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.18) }
    background: Rectangle {
        color: Theme.panelBackground
        radius: 12
        border.color: Theme.divider
    }

    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    // Return presses the one button; the focus goes back where it was.
    readonly property FocusReturn focusReturn: FocusReturn { fallback: alert.focusFallback }
    onAboutToShow: focusReturn.remember(parent ? parent.Window.window : null)
    onOpened: okButton.forceActiveFocus()
    onClosed: {
        focusReturn.restore()
        if (shown) dismissed()
    }

    contentItem: ColumnLayout {
        spacing: 12
        Accessible.role: Accessible.AlertMessage
        Accessible.name: "Подключение"

        Text {
            Layout.fillWidth: true
            text: "Подключение"
            Accessible.name: text
            Accessible.role: Accessible.Heading
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
        }
        Text {
            Layout.fillWidth: true
            text: alert.message
            Accessible.name: text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.fontFamily
            font.pixelSize: Theme.subheadline
            color: Theme.label
        }
        PanelButton {
            id: okButton
            Layout.fillWidth: true
            Layout.topMargin: 4
            inset: 8
            text: "Понятно"
            onClicked: alert.close()
        }
    }
}
