import QtQuick
import TaviVPN.Screens

// Supporting text: caption size, secondary colour.
BodyText {
    font.pixelSize: Theme.caption
    color: Theme.secondary
}
