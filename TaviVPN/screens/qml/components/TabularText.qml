import QtQuick
import TaviVPN.Screens

// A line of text whose digits all take the same width (tabular figures), so
// a number that changes every second does not make its neighbours move.
// Qt 6.4 cannot ask the typeface for its tabular digits, so each digit is
// centred in a cell as wide as the widest digit; every other character
// keeps its own width and the typeface stays the screens' own.
Row {
    id: line
    property string text
    property font font
    property color color: Theme.label

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    FontMetrics {
        id: metrics
        font: line.font
    }
    readonly property real digitWidth: {
        let widest = 0
        for (const digit of "0123456789") widest = Math.max(widest, metrics.advanceWidth(digit))
        return Math.ceil(widest)
    }

    Repeater {
        model: Array.from(line.text)
        delegate: Text {
            required property string modelData
            readonly property bool digit: modelData >= "0" && modelData <= "9"
            width: digit ? line.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            text: modelData
            font: line.font
            color: line.color
            Accessible.ignored: true
        }
    }
}
