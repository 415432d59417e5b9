import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviVPN.Screens

// The account panel of the settings screen: the e-mail form, the code form
// or the signed-in account with its devices, then the hint, the busy
// indicator and the last message.
Rectangle {
    id: panel
    required property SettingsViewModel settings
    readonly property bool signedIn: settings.state === AccountState.SignedIn
    readonly property bool codeSent: settings.state === AccountState.CodeSent
    radius: Theme.cardRadius
    color: Theme.panelFill
    implicitHeight: column.implicitHeight + 2 * Theme.cardInset

    ColumnLayout {
        id: column
        x: Theme.cardInset
        y: Theme.cardInset
        width: panel.width - 2 * Theme.cardInset
        spacing: Theme.groupSpacing

        // Signed in.
        TextEdit {
            visible: panel.signedIn
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            text: panel.settings.accountEmail
            Accessible.name: text
            Accessible.role: Accessible.StaticText
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
            selectionColor: Theme.brandAccent
            wrapMode: TextEdit.Wrap
        }
        PanelButton {
            visible: panel.signedIn && panel.settings.connectDeviceShown
            Layout.fillWidth: true
            inset: Theme.primaryButtonInset
            text: "Подключить это устройство"
            enabled: panel.settings.connectDeviceEnabled
            onClicked: panel.settings.connectThisDevice()
        }
        HeadlineText {
            visible: panel.signedIn
            Layout.topMargin: Theme.headingGap
            text: "Мои устройства"
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: panel.signedIn ? panel.settings.devices : []
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.rowSpacing
                BodyText {
                    Layout.fillWidth: true
                    text: parent.modelData.title
                    elide: Text.ElideRight
                    font.pixelSize: Theme.subheadline
                }
                PlainButton {
                    text: "Отозвать"
                    Accessible.description: parent.modelData.name
                    pixelSize: Theme.subheadline
                    textColor: Theme.secondary
                    enabled: parent.modelData.revokeEnabled
                    onClicked: panel.settings.revoke(parent.modelData.id)
                }
            }
        }
        PlainButton {
            visible: panel.signedIn
            text: "Выйти из аккаунта"
            textColor: Theme.secondary
            enabled: panel.settings.signOutEnabled
            onClicked: panel.settings.signOut()
        }

        // Signed out: the e-mail form, then the code form.
        HeadlineText {
            visible: !panel.signedIn
            text: "Войти по email"
            Accessible.role: Accessible.Heading
        }
        InputField {
            id: emailField
            visible: !panel.signedIn
            Layout.fillWidth: true
            placeholderText: "Ваш email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            enabled: panel.settings.emailFieldEnabled
            text: panel.settings.email
            onTextEdited: panel.settings.email = text
        }
        PanelButton {
            visible: panel.settings.state === AccountState.SignedOut
            Layout.fillWidth: true
            inset: Theme.primaryButtonInset
            text: "Получить код"
            enabled: panel.settings.requestCodeEnabled
            onClicked: panel.settings.requestCode()
        }
        SecondaryText {
            visible: panel.codeSent
            Layout.fillWidth: true
            text: panel.settings.codeSentText
            wrapMode: Text.Wrap
        }
        InputField {
            id: codeField
            visible: panel.codeSent
            Layout.fillWidth: true
            placeholderText: "6 цифр из письма"
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            text: panel.settings.code
            onTextEdited: panel.settings.code = text
        }
        PanelButton {
            visible: panel.codeSent
            Layout.fillWidth: true
            inset: Theme.primaryButtonInset
            text: "Войти"
            enabled: panel.settings.verifyEnabled
            onClicked: panel.settings.verify()
        }
        PlainButton {
            visible: panel.codeSent
            text: "Другой email"
            enabled: panel.settings.otherEmailEnabled
            onClicked: panel.settings.otherEmail()
        }
        PlainButton {
            visible: panel.codeSent
            text: panel.settings.resendTitle
            textColor: Theme.secondary
            enabled: panel.settings.resendEnabled
            onClicked: panel.settings.resend()
        }

        // Below either variant.
        SecondaryText {
            visible: panel.settings.vpnInUse
            Layout.fillWidth: true
            text: panel.settings.hintText
            wrapMode: Text.Wrap
        }
        BusyIndicator {
            visible: panel.settings.busy
            running: panel.settings.busy
            implicitWidth: Theme.busyIndicator
            implicitHeight: Theme.busyIndicator
            Accessible.name: "Выполняется"
        }
        ErrorText {
            visible: panel.settings.hasMessage
            Layout.fillWidth: true
            text: panel.settings.message
        }
    }
}
