import QtQuick
import TaviVPN.Screens

// One rate of the connection screen: arrow, value, unit above the label;
// read as one element by a screen reader.
Column {
    id: readout
    property string symbol
    property string value
    property string label
    property bool shown: true
    spacing: 5
    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value + " Мбит/с"
    Accessible.ignored: !shown

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 5
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: 12
            height: 12
            name: readout.symbol
            color: Theme.brandAccent
        }
        TabularText {
            objectName: "rateValue"
            anchors.verticalCenter: parent.verticalCenter
            text: readout.value
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.label
            Accessible.ignored: true
        }
        Text {
            text: "Мбит/с"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.secondary
            Accessible.ignored: true
        }
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: readout.label
        font.family: Theme.fontFamily
        font.pixelSize: Theme.caption2
        color: Theme.secondary
        Accessible.ignored: true
    }
}
