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
    spacing: Theme.tightSpacing
    Accessible.role: Accessible.StaticText
    Accessible.name: label + ": " + value + " Мбит/с"
    Accessible.ignored: !shown

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.tightSpacing
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.rateSymbol
            height: Theme.rateSymbol
            name: readout.symbol
            color: Theme.brandAccent
        }
        TabularText {
            objectName: "rateValue"
            anchors.verticalCenter: parent.verticalCenter
            text: readout.value
            font.family: Theme.fontFamily
            font.pixelSize: Theme.rateReadout
            font.weight: Font.Medium
            color: Theme.label
            Accessible.ignored: true
        }
        SecondaryText {
            text: "Мбит/с"
            font.pixelSize: Theme.rateReadout
            font.weight: Font.Medium
            Accessible.ignored: true
        }
    }
    SecondaryText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: readout.label
        font.pixelSize: Theme.caption2
        Accessible.ignored: true
    }
}
