"""The installed desktop application, as the guest's user starts and updates it.

Runs inside scripts/ui-session (X server, session bus, accessibility bus, the
user's unlocked keyring, a tray host) as an ordinary member of group tavivpn,
already signed in with tavictl in the same session folder, against the
guest's real PackageKit (apt backend). Prints one "ok" line per check; a
failure raises with the accessibility tree.

  gui_phase.py update OUT VERSION NEXT
      VERSION is installed; the application connects with its power button,
      writes OUT/connected and waits for OUT/published (NEXT is then in the
      repository); the user checks for updates from the tray menu and
      accepts; while connected the update is only downloaded and held back;
      after the user disconnects it is installed, the application relaunches
      and shows NEXT; a second check finds nothing.
  gui_phase.py refused OUT NAME
      a check for updates fails; the failure notice's texts go to
      OUT/NAME.txt and its screenshot to OUT/NAME.png.
"""
import glob
import os
import subprocess
import sys
import time

import sni_client as sni
import tavi_ui as ui

MAIN_TITLE = "TaviVPN"
CHECK = "Проверить обновления…"
QUIT = "Выйти из TaviVPN"
# PackageKit refreshing apt's lists, downloading or installing on a busy
# machine: each step ends as soon as its state is there.
PACKAGEKIT_TIMEOUT = 300

mode, OUT = sys.argv[1], sys.argv[2]
os.makedirs(OUT, exist_ok=True)


def ok(text):
    print("ok - " + text, flush=True)


def installed_version():
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "tavivpn"], check=True,
                          capture_output=True, text=True).stdout


def start(log_name):
    log = open(os.path.join(OUT, log_name), "w")
    return subprocess.Popen(["tavivpn"], stdout=log, stderr=subprocess.STDOUT)


def main_window(app):
    return ui.wait_for_object(MAIN_TITLE, "frame", app=app)


def in_main(app, name, role, timeout=ui.DEFAULT_TIMEOUT):
    return ui.wait_for(lambda: ui.find(main_window(app), name, role, ("showing",)), timeout,
                       what=f"{role} {name!r}", dump=lambda: ui.tree_text(app))


def switch_screen(app, name):
    """The header button; the screens cross-fade for 0.2 s and take no
    clicks meanwhile, as a person waits for the animation to end."""
    ui.click(in_main(app, name, "push button"))
    time.sleep(0.4)


def window_of(obj):
    while obj is not None and ui.role(obj) not in ("frame", "window", "dialog", "alert"):
        obj = ui._safe(lambda o=obj: o.parent)
    return obj


FAILED = "Не удалось обновить TaviVPN"
NO_UPDATE = "Обновлений нет"


def notice(app, text, timeout=ui.DEFAULT_TIMEOUT):
    """The showing window (a message box) that says `text`. A check that ends
    otherwise (failed, or nothing found) fails at once with what it says."""
    def found():
        for t in (text, FAILED, NO_UPDATE):
            label = ui.find(app, t, "label", ("showing",))
            if label is not None:
                return t, window_of(label)
        return None

    shown, window = ui.wait_for(found, timeout, what=f"a notice saying {text!r}", dump=lambda: ui.tree_text(app))
    if shown != text:
        ui.screenshot(os.path.join(OUT, "unexpected-notice.png"))
        raise AssertionError(f"expected «{text}»; the application shows: {labels_of(window)}")
    return window


def press_in(window, name=None):
    """Clicks the window's button `name` (its only button when None)."""
    buttons = ui.find_all(window, name, "push button", ("showing",))
    assert len(buttons) == 1, [ui.name(b) for b in ui.find_all(window, None, "push button")]
    ui.click(buttons[0])


def labels_of(window):
    return [ui.name(o) for o in ui.find_all(window, None, "label", ("showing",)) if ui.name(o)]


def check_from_tray(tray):
    tray.wait_for(lambda t: t.menu_entry(CHECK).enabled, what=f"{CHECK} enabled in the tray menu")
    tray.click_menu(CHECK)


def quit_from_tray(tray, pid):
    tray.click_menu(QUIT)
    ui.wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                open(f"/proc/{pid}/stat").read().split(") ")[1].startswith("Z"), 20,
                what="the application to quit")


def running_app(process):
    """The application on the accessibility bus and its tray item, once it shows its window."""
    app = ui.find_app(timeout=60)
    main_window(app)
    tray = sni.wait_for_item(timeout=30)
    tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="the tray tool tip")
    return app, tray


def settings_version(app, version, shot):
    switch_screen(app, "Настройки")
    label = in_main(app, "TaviVPN · " + version, "label")
    ui.screenshot(os.path.join(OUT, shot), main_window(app))
    switch_screen(app, "К подключению")
    return label


def update(version, following):
    assert installed_version() == version, installed_version()
    process = start("tavivpn.log")
    relaunched_pid = None
    try:
        app, tray = running_app(process)
        assert QUIT in tray.menu_labels(), tray.menu_labels()
        ok(f"/usr/bin/tavivpn {version} shows its window and registers its tray item: TaviVPN · Не подключено")
        settings_version(app, version, "settings-before-update.png")
        ok(f"the settings screen shows TaviVPN · {version}")

        ui.click(in_main(app, "Подключить VPN", "push button"))
        in_main(app, "Подключено", "label", timeout=30)
        in_main(app, "Отключить VPN", "push button")
        tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Подключено", what="the tray tool tip")
        ui.screenshot(os.path.join(OUT, "window-connected.png"), main_window(app))
        ok("the power button brings the tunnel up: Подключено in the window and the tray")

        # The next version is published now.
        open(os.path.join(OUT, "connected"), "w").close()
        ui.wait_for(lambda: os.path.exists(os.path.join(OUT, "published")), 120, what=f"{following} to be published")

        check_from_tray(tray)
        offer = notice(app, "Доступна новая версия TaviVPN", PACKAGEKIT_TIMEOUT)
        texts = labels_of(offer)
        assert f"Версия {following}. Загрузить и установить её?" in texts, texts
        press_in(offer, "Установить")
        ok(f"{CHECK} in the tray menu: PackageKit's apt backend offers {following}; the user accepts")

        held = notice(app, "Обновление TaviVPN готово", PACKAGEKIT_TIMEOUT)
        texts = labels_of(held)
        assert "Обновление будет установлено после отключения VPN. Приложение перезапустится." in texts, texts
        ui.screenshot(os.path.join(OUT, "update-held-back.png"))
        assert installed_version() == version, f"installed while connected: {installed_version()}"
        downloaded = glob.glob(f"/var/cache/apt/archives/tavivpn_{following.replace(':', '%3a')}_*.deb")
        press_in(held, "Понятно")
        in_main(app, "Подключено", "label")
        tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Подключено", what="the tray tool tip")
        ok(f"while connected: «Обновление TaviVPN готово»; dpkg still has {version} "
           f"({' '.join(downloaded) or 'the download is not in apt'+chr(39)+'s cache'}); the tunnel stays up")

        ui.click(in_main(app, "Отключить VPN", "push button"))
        # PackageKit installs it, then the application starts its new binary and ends.
        ui.wait_for(lambda: process.poll() is not None or ui.find(app, FAILED, "label", ("showing",)),
                    PACKAGEKIT_TIMEOUT, what="the update to be installed and the application to relaunch")
        if process.poll() is None:
            notice(app, "the relaunch")  # fails with the failure notice's texts
        assert installed_version() == following, installed_version()
        app, tray = running_app(None)
        relaunched_pid = app.get_process_id()
        assert relaunched_pid != process.pid
        ok(f"after disconnecting: {following} installed, the application relaunched (pid {relaunched_pid})")

        settings_version(app, following, "settings-after-update.png")
        ok(f"the relaunched application's settings screen shows TaviVPN · {following}")

        check_from_tray(tray)
        nothing = notice(app, "Обновлений нет", PACKAGEKIT_TIMEOUT)
        texts = labels_of(nothing)
        assert "У вас последняя версия TaviVPN." in texts, texts
        ui.screenshot(os.path.join(OUT, "no-update.png"))
        press_in(nothing)
        ok("a second check finds nothing: Обновлений нет")

        quit_from_tray(tray, relaunched_pid)
        relaunched_pid = None
        ok("the tray menu quits the relaunched application")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if relaunched_pid:
            try:
                os.kill(relaunched_pid, 9)
            except ProcessLookupError:
                pass


def refused(name):
    process = start(f"tavivpn-{name}.log")
    try:
        app, tray = running_app(process)
        check_from_tray(tray)
        failure = notice(app, "Не удалось обновить TaviVPN", PACKAGEKIT_TIMEOUT)
        texts = labels_of(failure)
        ui.screenshot(os.path.join(OUT, f"{name}.png"))
        with open(os.path.join(OUT, f"{name}.txt"), "w") as f:
            f.write("\n".join(texts) + "\n")
        press_in(failure)
        ok(f"{CHECK}: the application shows «Не удалось обновить TaviVPN» with PackageKit's text")
        quit_from_tray(tray, process.pid)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


if mode == "update":
    update(sys.argv[3], sys.argv[4])
elif mode == "refused":
    refused(sys.argv[3])
else:
    sys.exit(f"unknown mode {mode}")
