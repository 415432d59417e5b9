import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import TaviVPN.Screens

// Shown once where the desktop has no tray: why there is no tray item,
// what that changes, and which extension brings one to GNOME.
Popup {
    id: notice
    property bool shown: false
    signal dismissed()

    parent: T.Overlay.overlay
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    width: 320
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
    readonly property FocusReturn focusReturn: FocusReturn {}
    onAboutToShow: focusReturn.remember(parent ? parent.Window.window : null)
    onOpened: okButton.forceActiveFocus()
    onClosed: {
        focusReturn.restore()
        if (shown) dismissed()
    }

    contentItem: ColumnLayout {
        spacing: 12
        Accessible.role: Accessible.AlertMessage
        Accessible.name: title.text

        Text {
            id: title
            Layout.fillWidth: true
            text: "Значок в трее недоступен"
            Accessible.name: text
            Accessible.role: Accessible.Heading
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
        }
        Text {
            Layout.fillWidth: true
            text: "На этом рабочем столе нет области для значков приложений, поэтому TaviVPN работает "
                  + "как обычное окно: закрытие окна завершает программу, а проверка обновлений и выход "
                  + "находятся в настройках. В GNOME значок появится после установки расширения "
                  + "«AppIndicator and KStatusNotifierItem Support»."
            Accessible.name: text
            wrapMode: Text.Wrap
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
            onClicked: notice.close()
        }
    }
}
