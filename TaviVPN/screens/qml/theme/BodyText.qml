import QtQuick
import TaviVPN.Screens

// Text in the screens' typeface, body size and label colour, read by a
// screen reader as its text. The other text styles start from it.
Text {
    font.family: Theme.fontFamily
    font.pixelSize: Theme.body
    color: Theme.label
    Accessible.name: text
}
