import QtQuick
import TaviVPN.Screens

// The main window (scene "main"). It exists only while it is shown: closing
// it destroys it (the application lives on in the tray; without a tray it
// quits), and opening it again makes a new one, whose content starts afresh
// as a new window's does: the connection screen, no sheet open, and the
// settings screen reloading the account when next shown.
Window {
    id: window
    objectName: "main"
    title: "TaviVPN"
    minimumWidth: Theme.windowMinimumWidth
    minimumHeight: Theme.windowMinimumHeight
    width: Theme.windowWidth
    height: Theme.windowHeight
    color: Theme.windowBackground
    palette.highlight: Theme.brandAccent

    // The control that last had the keyboard focus, for focus to come back
    // to after an alert (FocusReturn).
    property Item lastFocusedControl: null
    onActiveFocusItemChanged: {
        if (activeFocusItem && activeFocusItem.focusPolicy !== undefined
                && activeFocusItem.Window.window === window)
            lastFocusedControl = activeFocusItem
    }

    RootView {
        anchors.fill: parent
    }

    // Ctrl+W closes the window and Ctrl+Q quits, as in any desktop
    // application, also while a sheet or an alert is open (a window
    // shortcut would be blocked by the modal popup).
    Shortcut {
        sequences: [StandardKey.Close]
        context: Qt.ApplicationShortcut
        onActivated: if (window.active) window.close()
    }
    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.ApplicationShortcut
        onActivated: Shell.quit()
    }

    TrayNotice {
        shown: Shell.trayNoticeShown
        onDismissed: Shell.dismissTrayNotice()
    }
}
