import QtQuick

// Gives the keyboard focus back to the control that had it before a sheet
// or an alert opened, with its focus ring when it was showing one.
QtObject {
    property Item item: null
    property bool fromKeyboard: false

    function remember(window) {
        item = window ? window.activeFocusItem : null
        fromKeyboard = item !== null && item.visualFocus === true
    }
    function restore() {
        const target = item
        item = null
        if (target && target.visible && target.enabled)
            target.forceActiveFocus(fromKeyboard ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
}
