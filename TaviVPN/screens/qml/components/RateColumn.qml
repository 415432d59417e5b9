import QtQuick
import TaviVPN.Screens

// One column of the panel's rates: "↓ 12,3" above "Загрузка, Мбит/с".
Column {
    property string arrow
    property string value
    property string title
    spacing: Theme.tightSpacing
    TabularText {
        objectName: "rateValue"
        text: parent.arrow + " " + parent.value
        font.family: Theme.fontFamily
        font.pixelSize: Theme.panelRate
        font.weight: Font.Medium
        color: Theme.label
    }
    SecondaryText {
        text: parent.title + ", Мбит/с"
    }
}
