import QtQuick
import TaviVPN.Screens

// The connection alert "Подключение": shown while there is an error; its
// message is the error.
Alert {
    width: Theme.connectionAlertWidth
    title: "Подключение"
}
