import QtQuick

// Gives the keyboard focus back to the control that had it before a sheet
// or an alert opened, with its focus ring when it was showing one.
QtObject {
    property Item item: null
    property bool fromKeyboard: false
    // Where the focus goes when no control had it (the window was not yet
    // active when the popup opened).
    property Item fallback: null

    // A control that lost the focus because it was disabled meanwhile (the
    // power button while connecting) is remembered by the window as its
    // last focused control.
    function remember(window) {
        const focused = window ? window.activeFocusItem : null
        item = focused && focused.focusPolicy !== undefined ? focused
             : (window && window.lastFocusedControl !== undefined ? window.lastFocusedControl : focused)
        fromKeyboard = item !== null && item.visualFocus === true
    }
    function restore() {
        const target = item || fallback
        item = null
        if (target && target.visible && target.enabled)
            target.forceActiveFocus(fromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
}
