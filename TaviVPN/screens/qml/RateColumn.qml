import QtQuick
import TaviVPN.Screens

// One column of the panel's rates: "↓ 12,3" above "Загрузка, Мбит/с".
Column {
    property string arrow
    property string value
    property string title
    spacing: 5
    TabularText {
        objectName: "rateValue"
        text: parent.arrow + " " + parent.value
        font.family: Theme.fontFamily
        font.pixelSize: 19
        font.weight: Font.Medium
        color: Theme.label
    }
    Text {
        text: parent.title + ", Мбит/с"
        Accessible.name: text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.caption
        color: Theme.secondary
    }
}
