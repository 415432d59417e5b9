import QtQuick
import TaviVPN.Screens

// A headline: semibold, headline size. A heading sets its accessible role
// where it is used.
BodyText {
    font.pixelSize: Theme.headline
    font.weight: Font.DemiBold
}
