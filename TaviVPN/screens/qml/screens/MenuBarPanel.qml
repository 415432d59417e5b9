import QtQuick
import TaviVPN.Screens

// The tray panel's window: frameless, above other windows, sized by its
// content. The application places, opens and closes it.
Window {
    id: window
    objectName: "menuBarPanel"
    title: "Панель TaviVPN"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: Theme.panelBackground
    // The size follows the content (an error line makes it taller). No
    // minimum or maximum is bound to it: a Wayland compositor keeps the
    // constraints it was sent first and would not let the panel grow.
    width: content.implicitWidth
    height: content.implicitHeight

    MenuBarContent {
        id: content
        anchors.fill: parent
    }

    // Escape closes the panel, as it closes a menu.
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.hide()
    }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Theme.divider
        border.width: Theme.dividerWidth
    }
}
