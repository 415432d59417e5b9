import QtQuick
import TaviVPN.Screens

// An error line: caption size in red, wrapped onto as many lines as it needs.
BodyText {
    font.pixelSize: Theme.caption
    color: Theme.red
    wrapMode: Text.Wrap
}
