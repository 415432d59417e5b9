"""The installed desktop application, as the guest's user starts it.

Runs inside scripts/ui-session (X server, session bus, accessibility bus, the
user's unlocked keyring, a tray host) as an ordinary member of group tavivpn,
already signed in with tavictl in the same session folder, the tunnel
service running. Prints one "ok" line per check; a failure raises with the
accessibility tree.
"""
import os
import subprocess
import sys

import sni_client as sni
import tavi_ui as ui

OUT = sys.argv[1]
MAIN_TITLE = "TaviVPN"

os.makedirs(OUT, exist_ok=True)
log = open(os.path.join(OUT, "tavivpn.log"), "w")
process = subprocess.Popen(["tavivpn"], stdout=log, stderr=subprocess.STDOUT)
try:
    app = ui.find_app(timeout=30)

    def main():
        return ui.wait_for_object(MAIN_TITLE, "frame", app=app)

    def in_main(name, role, timeout=ui.DEFAULT_TIMEOUT):
        return ui.wait_for(lambda: ui.find(main(), name, role, ("showing",)), timeout,
                           what=f"{role} {name!r}", dump=lambda: ui.tree_text(app))

    main()
    tray = sni.wait_for_item(timeout=20)
    tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="the tray tool tip")
    assert "Выйти из TaviVPN" in tray.menu_labels(), tray.menu_labels()
    print("ok - /usr/bin/tavivpn shows its window and registers its tray item: TaviVPN · Не подключено", flush=True)

    in_main("Не подключено", "label")
    ui.click(in_main("Подключить VPN", "push button"))
    in_main("Подключено", "label", timeout=30)
    in_main("Отключить VPN", "push button")
    tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Подключено", what="the tray tool tip")
    ui.screenshot(os.path.join(OUT, "window-connected.png"), main())
    print("ok - the power button brings the tunnel up: Подключено in the window and the tray", flush=True)

    ui.click(in_main("Отключить VPN", "push button"))
    in_main("Не подключено", "label", timeout=30)
    tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="the tray tool tip")
    tray.click_menu("Выйти из TaviVPN")
    process.wait(timeout=15)
    print("ok - the power button disconnects; the tray menu quits the application", flush=True)
finally:
    if process.poll() is None:
        process.kill()
        process.wait()
