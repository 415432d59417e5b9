import QtQuick

// A sheet that exists only while it is shown: open() makes it from
// `component` in `host`, and it is destroyed once closed (its focus has gone
// back by then). Nothing of a closed sheet is kept.
QtObject {
    id: onDemand
    property Component component
    property Item host

    function open() {
        const sheet = component.createObject(host)
        sheet.closed.connect(() => sheet.destroy())
        sheet.open()
    }
}
