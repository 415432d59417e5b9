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
    radius: 18
    color: Theme.panelFill
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: panel.width - 40
        spacing: 16

        // Signed in.
        TextEdit {
            visible: panel.settings.state === 2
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
            visible: panel.settings.state === 2 && panel.settings.connectDeviceShown
            Layout.fillWidth: true
            inset: 12
            text: "Подключить это устройство"
            enabled: panel.settings.connectDeviceEnabled
            onClicked: panel.settings.connectThisDevice()
        }
        Text {
            visible: panel.settings.state === 2
            Layout.topMargin: 8
            text: "Мои устройства"
            Accessible.name: text
            Accessible.role: Accessible.Heading
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
        }
        Repeater {
            model: panel.settings.state === 2 ? panel.settings.devices : []
            delegate: RowLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    text: parent.modelData.title
                    Accessible.name: text
                    elide: Text.ElideRight
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.subheadline
                    color: Theme.label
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
            visible: panel.settings.state === 2
            text: "Выйти из аккаунта"
            textColor: Theme.secondary
            enabled: panel.settings.signOutEnabled
            onClicked: panel.settings.signOut()
        }

        // Signed out: the e-mail form, then the code form.
        Text {
            visible: panel.settings.state !== 2
            text: "Войти по email"
            Accessible.name: text
            Accessible.role: Accessible.Heading
            font.family: Theme.fontFamily
            font.pixelSize: Theme.headline
            font.weight: Font.DemiBold
            color: Theme.label
        }
        InputField {
            id: emailField
            visible: panel.settings.state !== 2
            Layout.fillWidth: true
            placeholderText: "Ваш email"
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            enabled: panel.settings.emailFieldEnabled
            text: panel.settings.email
            onTextEdited: panel.settings.email = text
        }
        PanelButton {
            visible: panel.settings.state === 0
            Layout.fillWidth: true
            inset: 12
            text: "Получить код"
            enabled: panel.settings.requestCodeEnabled
            onClicked: panel.settings.requestCode()
        }
        Text {
            visible: panel.settings.state === 1
            Layout.fillWidth: true
            text: panel.settings.codeSentText
            Accessible.name: text
            wrapMode: Text.Wrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption
            color: Theme.secondary
        }
        InputField {
            id: codeField
            visible: panel.settings.state === 1
            Layout.fillWidth: true
            placeholderText: "6 цифр из письма"
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            text: panel.settings.code
            onTextEdited: panel.settings.code = text
        }
        PanelButton {
            visible: panel.settings.state === 1
            Layout.fillWidth: true
            inset: 12
            text: "Войти"
            enabled: panel.settings.verifyEnabled
            onClicked: panel.settings.verify()
        }
        PlainButton {
            visible: panel.settings.state === 1
            text: "Другой email"
            enabled: panel.settings.otherEmailEnabled
            onClicked: panel.settings.otherEmail()
        }
        PlainButton {
            visible: panel.settings.state === 1
            text: panel.settings.resendTitle
            textColor: Theme.secondary
            enabled: panel.settings.resendEnabled
            onClicked: panel.settings.resend()
        }

        // Below either variant.
        Text {
            visible: panel.settings.vpnInUse
            Layout.fillWidth: true
            text: panel.settings.hintText
            Accessible.name: text
            wrapMode: Text.Wrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption
            color: Theme.secondary
        }
        BusyIndicator {
            visible: panel.settings.busy
            running: panel.settings.busy
            implicitWidth: 22
            implicitHeight: 22
            Accessible.name: "Выполняется"
        }
        Text {
            visible: panel.settings.hasMessage
            Layout.fillWidth: true
            text: panel.settings.message
            Accessible.name: text
            wrapMode: Text.Wrap
            font.family: Theme.fontFamily
            font.pixelSize: Theme.caption
            color: Theme.red
        }
    }
}
