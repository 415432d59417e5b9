import QtQuick
import TaviVPN.Screens

// A screen's large title line: the connection status, "Настройки".
BodyText {
    font.pixelSize: Theme.largeTitle
    font.weight: Font.Medium
}
