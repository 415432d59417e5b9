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
    width: content.implicitWidth
    height: content.implicitHeight
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    MenuBarContent {
        id: content
        anchors.fill: parent
    }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Theme.divider
        border.width: 1
    }
}
