pragma Singleton
import QtQuick

// Colours, text styles and the typeface of every screen, in one place.
QtObject {
    readonly property color brandAccent: Qt.rgba(0.08, 0.46, 0.41, 1)
    readonly property color label: "#1d1d1f"
    readonly property color secondary: Qt.rgba(0.235, 0.235, 0.263, 0.6)
    readonly property color panelFill: Qt.rgba(label.r, label.g, label.b, 0.045)
    readonly property color divider: Qt.rgba(label.r, label.g, label.b, 0.1)
    readonly property color red: "#e0352b"
    readonly property color windowBackground: "#f7f7f6"
    readonly property color panelBackground: "#fbfbfa"

    // The keyboard focus ring: width and gap outside the control, in pixels.
    readonly property color focusRing: Qt.rgba(brandAccent.r, brandAccent.g, brandAccent.b, 0.75)
    readonly property int focusRingWidth: 2
    readonly property int focusRingGap: 2

    // Inter when the machine has it, else the desktop's own sans-serif.
    readonly property string fontFamily: Qt.fontFamilies().indexOf("Inter") >= 0 ? "Inter"
                                                                                  : Qt.application.font.family

    // Text styles as pixel sizes for a 96 dpi desktop.
    readonly property int title2: 20
    readonly property int title3: 18
    readonly property int headline: 15
    readonly property int body: 14
    readonly property int subheadline: 13
    readonly property int footnote: 12
    readonly property int caption: 12
    readonly property int caption2: 11
}
