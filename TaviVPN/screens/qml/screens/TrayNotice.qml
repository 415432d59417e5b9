import QtQuick
import TaviVPN.Screens

// Shown once where the desktop has no tray: why there is no tray item,
// what that changes, and which extension brings one to GNOME.
Alert {
    width: Theme.trayNoticeWidth
    title: "Значок в трее недоступен"
    message: "На этом рабочем столе нет области для значков приложений, поэтому TaviVPN работает "
             + "как обычное окно: закрытие окна завершает программу, а проверка обновлений и выход "
             + "находятся в настройках. В GNOME значок появится после установки расширения "
             + "«AppIndicator and KStatusNotifierItem Support»."
    messageAlignment: Text.AlignLeft
}
