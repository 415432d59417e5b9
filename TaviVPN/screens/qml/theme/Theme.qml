pragma Singleton
import QtQuick

// The look of every screen in one place: colours, the typeface and text
// sizes, and the sizes, spacings, corner radii and opacities the components
// and screens are laid out with. Lengths are pixels for a 96 dpi desktop.
QtObject {
    // Colours.
    readonly property color brandAccent: Qt.rgba(0.08, 0.46, 0.41, 1)
    readonly property color label: "#1d1d1f"
    readonly property color secondary: Qt.rgba(0.235, 0.235, 0.263, 0.6)
    readonly property color panelFill: Qt.rgba(label.r, label.g, label.b, 0.045)
    readonly property color divider: Qt.rgba(label.r, label.g, label.b, 0.1)
    readonly property color red: "#e0352b"
    readonly property color windowBackground: "#f7f7f6"
    readonly property color panelBackground: "#fbfbfa"
    // What covers the window behind a sheet or an alert.
    readonly property color modalDim: Qt.rgba(0, 0, 0, 0.18)

    // brandAccent at `opacity`: the power button's halo, the chosen server's
    // row, the focus ring.
    function accentTint(opacity) {
        return Qt.rgba(brandAccent.r, brandAccent.g, brandAccent.b, opacity)
    }
    readonly property color selectedRowFill: accentTint(0.08)

    // The keyboard focus ring: width and gap outside the control.
    readonly property color focusRing: accentTint(0.75)
    readonly property int focusRingWidth: 2
    readonly property int focusRingGap: 2

    // Opacities. A disabled control is drawn at `disabledOpacity`; a pressed
    // one dims its accent fill, its row or its text and symbol.
    readonly property real disabledOpacity: 0.5
    readonly property real pressedFillOpacity: 0.85
    readonly property real pressedRowOpacity: 0.7
    readonly property real pressedContentOpacity: 0.6
    // The panel's header circle while not connected.
    readonly property real idleDotOpacity: 0.5

    // Inter when the machine has it, else the desktop's own sans-serif.
    readonly property string fontFamily: Qt.fontFamilies().indexOf("Inter") >= 0 ? "Inter"
                                                                                  : Qt.application.font.family

    // Text sizes.
    readonly property int largeTitle: 28     // the connection status, the settings title
    readonly property int title2: 20
    readonly property int panelRate: 19      // the panel's rate values
    readonly property int title3: 18
    readonly property int headline: 15
    readonly property int body: 14
    readonly property int subheadline: 13
    readonly property int rateReadout: 13    // the connection screen's rate line
    readonly property int footnote: 12
    readonly property int caption: 12
    readonly property int caption2: 11

    // Spacing between the items of a row or a column.
    readonly property int tightSpacing: 5    // two lines of one read-out or card
    readonly property int rowSpacing: 8      // a title row, a device row
    readonly property int itemSpacing: 12    // a card's row, an alert, a small group
    readonly property int groupSpacing: 16   // the account panel, the tray panel
    readonly property int sheetSpacing: 20
    readonly property int screenSpacing: 24

    // Corner radii.
    readonly property int controlRadius: 10  // accent buttons, text fields
    readonly property int sheetRadius: 12    // sheets and alerts
    readonly property int cardRadius: 18     // cards and rows on a screen

    // The main window and its header.
    readonly property int windowWidth: 440
    readonly property int windowHeight: 660
    readonly property int windowMinimumWidth: 380
    readonly property int windowMinimumHeight: 600
    readonly property int screenInset: 28    // header and screens, left and right; the settings screen all round
    readonly property int screenMaxWidth: 480
    readonly property int headerTopInset: 20
    readonly property int headerBottomInset: 12
    readonly property int wordmarkGlyph: 30
    readonly property int wordmarkGap: 8
    readonly property int headerButton: 40
    readonly property int headerSymbol: 17
    readonly property int screenSwitchDuration: 200  // ms

    // The connection screen.
    readonly property int connectionInset: 24  // above the status, below the last item
    readonly property int statusSpacing: 10
    readonly property int powerButton: 140
    readonly property int powerHalo: 12        // the halo's ring around the button
    readonly property int powerMargin: 22      // above and below the button
    readonly property int powerSymbol: 44
    readonly property int ratesSpacing: 32
    readonly property int rateSymbol: 12
    readonly property int serverCardInset: 18
    readonly property int cardSymbol: 22
    readonly property int chevron: 12
    readonly property int linkInset: 10
    readonly property int linkSpacing: 6
    readonly property int linkSymbol: 10
    readonly property int linkRingRadius: 8

    // Cards, buttons and fields.
    readonly property int cardInset: 20        // the account panel, a rounded row
    readonly property int headingGap: 8        // extra space above a heading inside a card
    readonly property int buttonInset: 10      // the tray panel's accent button
    readonly property int primaryButtonInset: 12  // the settings screen's accent buttons
    readonly property int textButtonRingRadius: 4
    readonly property int fieldInset: 14
    readonly property int busyIndicator: 22

    // The tray panel.
    readonly property int panelWidth: 280
    readonly property int panelInset: 20
    readonly property int panelGlyph: 28
    readonly property int statusDot: 8
    readonly property int panelRatesSpacing: 24
    readonly property int dividerWidth: 1

    // Sheets and alerts.
    readonly property int sheetInset: 24
    readonly property int closeButton: 32
    readonly property int closeSymbol: 12
    readonly property int serverSheetWidth: 360
    readonly property int servicesSheetWidth: 380
    readonly property int servicesSheetHeight: 610
    readonly property int choiceSpacing: 6
    readonly property int choiceRadius: 14
    readonly property int listRowInset: 16     // a server choice, a service row
    readonly property int listRadius: 16
    readonly property int checkmark: 14
    readonly property int alertInset: 20
    readonly property int alertButtonGap: 4
    readonly property int alertButtonInset: 8
    readonly property int connectionAlertWidth: 300
    readonly property int trayNoticeWidth: 320
}
