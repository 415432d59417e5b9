import QtQuick
import TaviVPN.Screens

// The main window (scene "main"). Closing it only hides it: the application
// keeps running in the tray.
Window {
    id: window
    objectName: "main"
    title: "TaviVPN"
    minimumWidth: 380
    minimumHeight: 600
    width: 440
    height: 660
    color: Theme.windowBackground
    palette.highlight: Theme.brandAccent

    RootView {
        anchors.fill: parent
    }

    // Ctrl+W closes the window, as in any desktop application; the
    // application goes on in the tray.
    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: window.close()
    }
}
