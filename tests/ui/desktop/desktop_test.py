"""TaviVPN's desktop application, used the way a person uses it.

Runs inside scripts/ui-session in the client namespace of desktop_test.sh:
tavitunnel is running, the reference server answers as api.tavi.test, its
outbox holds the e-mailed codes and its admin endpoint switches faults on.
Controls are found by the names a screen reader reads and pressed with real
pointer clicks; the tray item is read as a desktop panel reads it.
"""
import json
import os
import re
import subprocess
import sys
import time

import sni_client as sni
import tavi_ui as ui

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../support"))
import outbox  # noqa: E402 - tests/support, beside the ui support on the path

SHOTS = os.environ["TAVI_UI_SHOTS"]
SERVER_NS = os.environ["TAVI_SRV_NS"]
PROJECT_VERSION = os.environ["TAVI_PROJECT_VERSION"]  # the build's one version
EMAIL = "ui@tavivpn.test"
SERVICE_HOST = "www.youtube.com"
TRAY_CLICK = (1180, 12)  # where the user clicks the tray item: a top panel
MAIN_TITLE = "TaviVPN"
PANEL_TITLE = "Панель TaviVPN"
REFUSED = "Доступ отклонён. Войдите по email в настройках и проверьте срок доступа."
NOTIFICATIONS = os.path.join(SHOTS, "notifications.jsonl")

checks = 0


def ok(what):
    global checks
    checks += 1
    print(f"ok {checks} - {what}", flush=True)


def shot(name, target):
    ui.screenshot(os.path.join(SHOTS, f"{name}.png"), target)


# --- peers --------------------------------------------------------------------------

def admin(path, body):
    subprocess.run(["ip", "netns", "exec", SERVER_NS, "curl", "-sS", "--fail", "-X", "POST",
                    f"http://127.0.0.1:9080/{path}", "-d", body], check=True, stdout=subprocess.DEVNULL)


def codes():
    return outbox.codes(EMAIL)


def new_code(seen):
    return outbox.new_code(EMAIL, seen, ui.wait_for)


def catalog_with_services(count):
    """The built-in catalog with more services, all outside the tunnel."""
    bundle = os.path.join(os.environ["TAVI_DEMO_STAGE"], "share/tavivpn/TaviCore_TaviCore.bundle/catalog.json")
    with open(bundle) as f:
        catalog = json.load(f)
    for i in range(len(catalog["services"]), count):
        catalog["services"].append({"id": f"extra-{i}", "name": f"Сервис {i + 1}", "direction": "russia",
                                    "domains": [f"extra-{i}.example"]})
    return json.dumps(catalog, ensure_ascii=False)


# --- the application ----------------------------------------------------------------

class App:
    def __init__(self):
        self.log = open(os.path.join(SHOTS, "tavivpn.log"), "w")
        # A Russian desktop: the rates take the decimal comma.
        env = dict(os.environ, LANG="ru_RU.UTF-8", LC_ALL="ru_RU.UTF-8")
        self.process = subprocess.Popen(["tavivpn"], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.app = ui.find_app(timeout=20)

    def window(self, title, showing=True):
        states = ("showing",) if showing else ()
        return ui.wait_for_object(title, "frame", states=states, app=self.app)

    def main(self):
        return self.window(MAIN_TITLE)

    def panel(self):
        return self.window(PANEL_TITLE)

    def showing(self, title):
        frame = ui.find(self.app, title, "frame")
        return frame is not None and ui.has_state(frame, "showing")

    def obj(self, name, role=None, within=None, timeout=ui.DEFAULT_TIMEOUT):
        root = within() if within else self.app
        return ui.wait_for(lambda: ui.find(within() if within else self.app, name, role, ("showing",)), timeout,
                           what=f"{role or 'object'} {name!r}", dump=lambda: ui.tree_text(root))

    def gone(self, name, role=None, within=None, timeout=ui.DEFAULT_TIMEOUT):
        ui.wait_for(lambda: ui.find(within() if within else self.app, name, role, ("showing",)) is None, timeout,
                    what=f"{role or 'object'} {name!r} to go", dump=lambda: ui.tree_text(self.app))

    def press(self, name, within=None, role="push button"):
        button = self.obj(name, role, within)
        assert ui.is_enabled(button), f"{name!r} is disabled:\n{ui.tree_text(self.app)}"
        ui.click(button)

    def switch_screen(self, name):
        """The header button; the screens cross-fade for 0.2 s and take no
        clicks meanwhile, as a person waits for the animation to end."""
        self.press(name, within=self.main)
        time.sleep(0.4)

    def enabled(self, name, within=None):
        return ui.is_enabled(self.obj(name, "push button", within))

    def wait_enabled(self, name, enabled=True, within=None):
        ui.wait_for(lambda: ui.is_enabled(self.obj(name, "push button", within)) == enabled,
                    what=f"{name!r} {'enabled' if enabled else 'disabled'}", dump=lambda: ui.tree_text(self.app))

    def open_panel(self, active=False):
        """A click on the tray item, until the panel shows (and, with `active`,
        has the focus). On a busy machine a focus change queued before the
        click can reach the panel after it opened and close it, as focus loss
        should; a person clicks again, and so does this, with a pause long
        enough that a slow opening is never taken for a failed one."""
        deadline = time.monotonic() + ui.DEFAULT_TIMEOUT
        while True:
            if not self.showing(PANEL_TITLE):
                ui.move_pointer(*TRAY_CLICK)
                self.tray.activate(*TRAY_CLICK)
            try:
                ui.wait_for(lambda: self.showing(PANEL_TITLE) and (not active or ui.has_state(self.panel(), "active")),
                            timeout=5, what="the panel to open" + (" with the focus" if active else ""))
                return self.panel()
            except ui.UiTimeout:
                if time.monotonic() > deadline:
                    raise

    def close_panel(self):
        if self.showing(PANEL_TITLE):
            ui.move_pointer(*TRAY_CLICK)
            self.tray.activate(*TRAY_CLICK)
            ui.wait_for(lambda: not self.showing(PANEL_TITLE), what="the panel to close")

    def quit(self):
        self.tray.pick_menu("Выйти из TaviVPN")
        self.process.wait(timeout=10)

    def reopen_main(self):
        """Closes the window (Ctrl+W, after a click on a label takes the focus
        there) and opens it again with Открыть TaviVPN in the panel. The
        window is made anew each time it opens: it must show the same state."""
        ui.click(self.obj("Нужные сервисы ближе", "label", within=self.main))
        ui.key("ctrl+w")
        ui.wait_for(lambda: not self.showing(MAIN_TITLE), what="the window to close")
        assert self.process.poll() is None, "closing the window quit the application"
        self.open_panel()
        self.press("Открыть TaviVPN", within=self.panel)
        return self.main()


def field(app, placeholder):
    return app.obj(placeholder, "text")


def type_into(app, placeholder, text, replace=False):
    ui.click(field(app, placeholder))
    if replace:
        ui.key("ctrl+a", "BackSpace")
    ui.type_text(text)


def title_changed(app, title):
    """The item is named `title`, and the panel (our host) has learnt it: the
    host reads Title again only when NewTitle comes, so its view changing
    is the signal's doing."""
    assert app.tray.title == title, app.tray.title
    view = app.tray.wait_host(lambda v: v["props"].get("Title") == title, what=f"the panel to show {title!r}")
    assert view["signals"].get("NewTitle", 0) >= 1 and not view["errors"], view


# --- scenarios ----------------------------------------------------------------------

def launch_and_tray(app):
    main = app.main()
    x, y, w, h = ui.extents(main)
    assert (w, h) == (440, 660), f"main window is {w}x{h}"
    ui.wait_for(lambda: "Applied bundled Dock icon" in open(app.log.name).read(), what="the icon log line")
    ok("tavivpn starts with its 440x660 window and logs the applied icon")

    app.tray = sni.wait_for_item()
    app.tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="tool tip")
    app.tray.wait_host(lambda v: v["props"].get("Title") == "TaviVPN: Не подключено", what="the item's name")
    menu = app.tray.menu_labels()
    assert menu[0] == "Проверить обновления…" and not app.tray.menu_entry("Проверить обновления…").enabled, menu
    assert "Выйти из TaviVPN" in menu, menu
    app.icons = {"disconnected": app.tray.icon()}
    sizes = sorted((p.width, p.height) for p in app.tray.icon_pixmaps())
    assert {(22, 22), (44, 44)} <= set(sizes), sizes
    app.icons["disconnected"].save_png(os.path.join(SHOTS, "tray-disconnected.png"))
    ok("the tray item: named TaviVPN: Не подключено, tool tip with the status, icon at 22 and 44 pixels, menu with "
       "the update command (disabled) and quit")


def panel_disconnected_and_error(app):
    panel = app.open_panel()
    px, py, pw, ph = ui.extents(panel)
    sw, sh = ui.screen_size()
    assert pw == 280 and 0 <= px and px + pw <= sw and py >= 0 and py + ph <= sh, ui.extents(panel)
    assert abs(px + pw / 2 - TRAY_CLICK[0]) <= pw / 2 and py >= TRAY_CLICK[1], (ui.extents(panel), TRAY_CLICK)
    for label in ("Не подключено", "↓ —", "↑ —", "Загрузка, Мбит/с", "Отправка, Мбит/с"):
        app.obj(label, "label", within=app.panel)
    assert app.enabled("Подключить", within=app.panel)
    shot("panel-disconnected", app.panel())
    ok("the panel opens at the tray item inside the screen: Не подключено, rates —, Подключить enabled")

    # Not signed in yet: the attempt fails with the sign-in message, shown
    # in the panel and as the window's alert.
    app.press("Подключить", within=app.panel)
    app.obj("Войдите по email в настройках", "label", within=app.panel)
    shot("panel-error", app.panel())
    ok("a failed connect shows its message in the panel")

    app.close_panel()
    app.obj("Подключение", "heading", within=app.main)
    app.obj("Войдите по email в настройках", "label", within=app.main)
    shot("window-alert", app.main())
    app.press("Понятно", within=app.main)
    app.gone("Подключение", "heading", within=app.main)
    app.open_panel()
    app.gone("Войдите по email в настройках", "label", within=app.panel)
    app.close_panel()
    ok("the connection alert shows the error; Понятно dismisses it and clears the error everywhere")

    # A second click on the tray item closes the panel.
    app.open_panel()
    ui.move_pointer(*TRAY_CLICK)
    app.tray.activate(*TRAY_CLICK)
    ui.wait_for(lambda: not app.showing(PANEL_TITLE), what="the panel to close on a second click")
    ok("a second click on the tray item closes the panel")

    app.open_panel(active=True)
    ui.click(app.obj("Нужные сервисы ближе", "label", within=app.main))
    ui.wait_for(lambda: not app.showing(PANEL_TITLE), what="the panel to close when it loses the focus")
    ok("the panel closes when the user clicks elsewhere")


def connection_screen_disconnected(app):
    app.obj("Не подключено", "label", within=app.main)
    app.obj("Нужные сервисы ближе", "label", within=app.main)
    app.obj("Подключить VPN", "push button", within=app.main)
    app.obj("Зарубежные сервисы, Автоматически", "push button", within=app.main)
    app.obj("Остальной интернет — напрямую", "label", within=app.main)
    assert ui.find(app.main(), lambda n: n.startswith("Загрузка"), states=("showing",)) is None, \
        "the hidden rates are read by a screen reader"
    app.server_card_y = ui.extents(app.obj("Зарубежные сервисы, Автоматически", "push button"))[1]
    shot("window-disconnected", app.main())
    ok("connection screen: Не подключено, power button, server card Автоматически; hidden rates not read")


def settings_sign_in(app):
    app.switch_screen("Настройки")
    app.obj("К подключению", "push button", within=app.main)
    app.obj("Настройки", "heading", within=app.main)
    app.obj("Войти по email", "heading", within=app.main)
    app.obj("TaviVPN · " + PROJECT_VERSION, "label", within=app.main)
    app.wait_enabled("Получить код", False, within=app.main)
    shot("settings-signed-out", app.main())
    ok("the header button opens the settings (К подключению); signed out: Получить код disabled while empty")

    seen = len(codes())
    type_into(app, "Ваш email", EMAIL)
    ui.key("Return")
    time.sleep(1)
    assert len(codes()) == seen and ui.find(app.main(), lambda n: n.startswith("Код отправлен"), states=("showing",)) is None, \
        "Return in the e-mail field sent a code"
    app.press("Получить код", within=app.main)
    code = new_code(seen)
    app.obj(f"Код отправлен на {EMAIL}", "label", within=app.main)
    resend = app.obj(lambda n: re.fullmatch(r"Повторить через \d+ с", n), "push button", within=app.main)
    assert not ui.is_enabled(resend)
    shot("settings-code-sent", app.main())
    ok("Return starts nothing; Получить код sends the code; the resend button counts down, disabled")

    # Six characters with a leading space: enabled, only the digits are sent
    # (a wrong code here, so the server refuses it).
    type_into(app, "6 цифр из письма", " 12345")
    app.wait_enabled("Войти", True, within=app.main)
    app.press("Войти", within=app.main)
    app.obj(lambda n: "Неверный код" in n, "label", within=app.main, timeout=15)
    type_into(app, "6 цифр из письма", code[:5], replace=True)
    app.wait_enabled("Войти", False, within=app.main)
    ui.type_text(code[5:] + "7")
    app.wait_enabled("Войти", False, within=app.main)
    ui.key("BackSpace", "Return")
    time.sleep(0.5)
    assert ui.find(app.main(), "Мои устройства", "heading", ("showing",)) is None, "Return signed in"
    app.press("Войти", within=app.main)
    app.obj("Мои устройства", "heading", within=app.main, timeout=20)
    ok("Войти needs exactly 6 characters (5 and 7 refused); a wrong code shows its message; the right one signs in")

    app.obj(EMAIL, within=app.main)
    app.obj(lambda n: n.endswith(" · это устройство"), "label", within=app.main, timeout=20)
    assert ui.find(app.main(), "Подключить это устройство", "push button", ("showing",)) is None
    app.obj("Отозвать", "push button", within=app.main)
    app.obj("Выйти из аккаунта", "push button", within=app.main)
    shot("settings-signed-in", app.main())
    ok("signed in: the e-mail, Мои устройства with this machine's row, Отозвать, Выйти из аккаунта")

    app.switch_screen("К подключению")
    app.obj("Настройки", "push button", within=app.main)
    app.obj("Подключить VPN", "push button", within=app.main)
    ok("the header button returns to a fresh connection screen")


def server_sheet(app):
    app.press("Зарубежные сервисы, Автоматически", within=app.main)
    app.obj("Сервер", "heading", within=app.main)
    for name in ("Автоматически", "Германия", "Польша", "США"):
        app.obj(name, "push button", within=app.main)
    app.press("Польша", within=app.main)
    app.gone("Сервер", "heading", within=app.main)
    app.obj("Зарубежные сервисы, Польша", "push button", within=app.main)
    ok("the server sheet lists four servers; choosing Польша closes it and the card shows Польша")

    app.press("Зарубежные сервисы, Польша", within=app.main)
    selected = [ui.name(o) for o in ui.find_all(app.main(), role="push button", states=("showing", "selected"))]
    assert selected == ["Польша"], selected
    assert ui.find(app.main(), "Выбор применится при следующем подключении.", states=("showing",)) is None
    shot("sheet-server", app.main())
    app.press("Закрыть", within=app.main)
    app.gone("Сервер", "heading", within=app.main)
    ok("reopened, only Польша is selected, no note while disconnected; Закрыть closes the sheet")


def services_sheet(app):
    admin("faults", json.dumps({"catalog": {"*": {"body": catalog_with_services(100)}}}))
    app.press("Что работает", within=app.main)
    app.obj("Что работает", "heading", within=app.main)
    app.obj(lambda n: n.startswith("При подключении TaviVPN направляет трафик"), "label", within=app.main)
    # Opening the sheet refreshed the catalog: the hundredth service is there.
    app.obj("YouTube", "label", within=app.main, timeout=15)
    last = ui.wait_for(lambda: ui.find(app.main(), "Сервис 100", "label"), timeout=15, what="the 100th service",
                       dump=lambda: ui.tree_text(app.app))
    sheet_bottom = ui.extents(app.obj("Закрыть", "push button", within=app.main))[1] + 610
    assert ui.extents(last)[1] > sheet_bottom, "a 100-service list does not need scrolling"
    shot("sheet-services", app.main())
    x, y = ui.center(app.obj("YouTube", "label", within=app.main))
    ui.move_pointer(x, y)

    # Qt Quick turns wheel clicks into a flick whose length depends on
    # timing, so no count of clicks is sure to reach the end: scroll a little
    # at a time until the last service is inside the sheet (bounded by the
    # wait's time-out).
    def at_end():
        last = ui.find(app.main(), "Сервис 100", "label")
        return last is not None and 0 < ui.extents(last)[1] < sheet_bottom

    def scrolled_to_end():
        try:
            if at_end():
                return True
        except Exception:  # noqa: BLE001 - a row being recycled: scroll on
            pass
        for _ in range(3):
            ui.xdotool("click", 5)
        return False

    ui.wait_for(scrolled_to_end, timeout=120, interval=0.3, what="the list to scroll to its end",
                dump=lambda: ui.tree_text(app.app))
    assert ui.extents(app.obj("Закрыть", "push button", within=app.main))[1] + 610 == sheet_bottom
    app.press("Закрыть", within=app.main)
    app.gone("Что работает", "heading", within=app.main)
    admin("faults", "{}")
    ok("the services sheet refreshes the catalog and scrolls 100 services inside its fixed height")


def panel_connecting(app):
    # The server answers the upgrade and then says nothing: the start stays
    # pending until the user stops it.
    admin("faults", json.dumps({"silence": "afterUpgrade"}))
    app.open_panel()
    app.press("Подключить", within=app.panel)
    app.obj("Подключаемся…", "label", within=app.panel, timeout=15)
    app.wait_enabled("Отключить", True, within=app.panel)
    app.tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Подключаемся…", what="tool tip")
    title_changed(app, "TaviVPN: Подключаемся…")
    app.icons["connecting"] = app.tray.icon()
    assert not sni.pixmaps_equal(app.icons["connecting"], app.icons["disconnected"])
    app.icons["connecting"].save_png(os.path.join(SHOTS, "tray-connecting.png"))
    shot("panel-connecting", app.panel())
    ok("connecting: Подключаемся…, Отключить enabled, tool tip, name (NewTitle) and icon (hollow dot) follow")

    app.close_panel()
    app.reopen_main()
    app.obj("Подключаемся…", "label", within=app.main)
    app.wait_enabled("Отключить VPN", True, within=app.main)
    app.obj("Зарубежные сервисы, Польша", "push button", within=app.main)
    assert ui.find(app.main(), lambda n: n.startswith("Загрузка"), states=("showing",)) is None, \
        "rates are read while connecting"
    shot("window-reopened-connecting", app.main())
    ok("closed and opened again while connecting: Подключаемся…, Отключить VPN enabled, the chosen server, no rates")
    app.open_panel()

    app.press("Отключить", within=app.panel)
    app.obj("Не подключено", "label", within=app.panel, timeout=15)
    app.tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="tool tip")
    title_changed(app, "TaviVPN: Не подключено")
    assert sni.pixmaps_equal(app.tray.icon(), app.icons["disconnected"])
    admin("faults", "{}")
    ok("Отключить stops the attempt: Не подключено, the icon without a dot again")
    app.close_panel()


def connected(app):
    app.press("Подключить VPN", within=app.main)
    app.obj("Подключено", "label", within=app.main, timeout=20)
    app.obj("Отключить VPN", "push button", within=app.main)
    readout = app.obj(lambda n: n.startswith("Загрузка: "), "label", within=app.main)
    card_y = ui.extents(app.obj("Зарубежные сервисы, Польша", "push button"))[1]
    assert card_y == app.server_card_y, f"the layout moved: {card_y} != {app.server_card_y}"
    ok(f"the power button connects: Подключено, rates shown ({ui.name(readout)}), no layout jump")

    curl_log = open(os.path.join(SHOTS, "transfer.log"), "w")
    transfer = subprocess.Popen(["curl", "-sS", "--max-time", "30", "--limit-rate", "3M", "-o", "/dev/null",
                                 "-w", "%{http_code} %{size_download}\n", f"http://{SERVICE_HOST}/big.bin"],
                                stdout=curl_log, stderr=subprocess.STDOUT)
    try:
        ui.wait_for(lambda: re.fullmatch(r"Загрузка: \d+,\d Мбит/с", ui.name(
            ui.find(app.main(), lambda n: n.startswith("Загрузка: "), "label")) or "") and not ui.name(
            ui.find(app.main(), lambda n: n.startswith("Загрузка: "), "label")).startswith("Загрузка: 0,0"),
            timeout=15, what="a download rate", dump=lambda: ui.tree_text(app.app))
        shot("window-connected", app.main())
        app.tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Подключено", what="tool tip")
        title_changed(app, "TaviVPN: Подключено")
        icon = app.tray.icon()
        assert not sni.pixmaps_equal(icon, app.icons["disconnected"])
        assert not sni.pixmaps_equal(icon, app.icons["connecting"])
        icon.save_png(os.path.join(SHOTS, "tray-connected.png"))
        app.open_panel()
        app.obj("Подключено", "label", within=app.panel)
        ui.wait_for(lambda: ui.find(app.panel(), lambda n: re.fullmatch(r"↓ \d+,\d", n) and n != "↓ 0,0", "label"),
                    timeout=10, what="the panel's download rate", dump=lambda: ui.tree_text(app.app))
        shot("panel-connected", app.panel())
        app.close_panel()
    finally:
        transfer.kill()
        transfer.wait()
    ok("during a transfer: rates with one decimal comma in window and panel; tool tip, name and filled dot")

    page = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://{SERVICE_HOST}/"], capture_output=True,
                          text=True, check=True).stdout
    assert "tavi-demo-page" in page
    ok("the demo page comes through the tunnel the window brought up")

    # The controller samples whether or not a window shows the rates: the
    # window made anew shows them as the old one did.
    app.reopen_main()
    app.obj("Подключено", "label", within=app.main)
    app.wait_enabled("Отключить VPN", True, within=app.main)
    readout = app.obj(lambda n: re.fullmatch(r"Загрузка: \d+,\d Мбит/с", n), "label", within=app.main)
    app.obj(lambda n: re.fullmatch(r"Отправка: \d+,\d Мбит/с", n), "label", within=app.main)
    card_y = ui.extents(app.obj("Зарубежные сервисы, Польша", "push button"))[1]
    assert card_y == app.server_card_y, f"the layout moved: {card_y} != {app.server_card_y}"
    shot("window-reopened-connected", app.main())
    ok(f"closed and opened again while connected: Подключено, Отключить VPN, rates ({ui.name(readout)}), "
       "the chosen server in its place")

    app.press("Зарубежные сервисы, Польша", within=app.main)
    app.obj("Выбор применится при следующем подключении.", within=app.main)
    shot("sheet-server-connected", app.main())
    app.press("Закрыть", within=app.main)
    app.switch_screen("Настройки")
    app.obj("Для изменения доступа отключите TaviVPN.", "label", within=app.main)
    app.wait_enabled("Выйти из аккаунта", False, within=app.main)
    app.wait_enabled("Отозвать", False, within=app.main)
    shot("settings-vpn-in-use", app.main())
    app.switch_screen("К подключению")
    ok("while connected: the server note; settings show the hint and refuse sign-out and this machine's revocation")

    app.press("Отключить VPN", within=app.main)
    app.obj("Не подключено", "label", within=app.main, timeout=15)
    ui.wait_for(lambda: ui.find(app.main(), lambda n: n.startswith("Загрузка: "), states=("showing",)) is None,
                what="the rates to leave the accessibility tree")
    ok("the power button disconnects; the rates leave the accessibility tree")


def notifications():
    try:
        with open(NOTIFICATIONS) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def refused_by_server(app):
    """The server refuses the tunnel (401) while the window is closed: the
    user is told why in the panel, by one desktop notification, and in the
    window when it opens again. The user's own stops before this
    (panel_connecting, connected) sent none: notifications keep their order,
    so any of theirs would be here first."""
    admin("faults", json.dumps({"upgradeStatus": 401}))
    ui.click(app.obj("Нужные сервисы ближе", "label", within=app.main))
    ui.key("ctrl+w")
    ui.wait_for(lambda: not app.showing(MAIN_TITLE), what="the window to close")
    app.open_panel()
    app.press("Подключить", within=app.panel)
    app.obj(REFUSED, "label", within=app.panel, timeout=30)
    app.obj("Не подключено", "label", within=app.panel, timeout=15)
    px, py, pw, ph = ui.extents(app.panel())
    ox, oy, ow, oh = ui.extents(app.obj("Открыть TaviVPN", "push button", within=app.panel))
    assert oy + oh <= py + ph, f"Открыть TaviVPN is cut off: {(ox, oy, ow, oh)} in the panel {(px, py, pw, ph)}"
    shot("panel-error-line", app.panel())
    ok("a tunnel the server refuses: the kept reason in the panel's error line, the panel grown to show it all")

    sent = ui.wait_for(notifications, timeout=15, what="a desktop notification")
    assert [(n["app_name"], n["summary"], n["body"]) for n in sent] == [("TaviVPN", "Подключение", REFUSED)], sent
    ok("one desktop notification with the reason; none for the stops the user asked for")

    app.press("Открыть TaviVPN", within=app.panel)
    app.obj("Подключение", "heading", within=app.main)
    app.obj(REFUSED, "label", within=app.main)
    app.obj("Не подключено", "label", within=app.main)
    app.obj("Подключить VPN", "push button", within=app.main)
    shot("window-reopened-alert", app.main())
    app.press("Понятно", within=app.main)
    app.gone("Подключение", "heading", within=app.main)
    app.reopen_main()
    app.obj("Подключить VPN", "push button", within=app.main)
    assert ui.find(app.main(), "Подключение", "heading", ("showing",)) is None, "the dismissed alert came back"
    admin("faults", "{}")
    assert len(notifications()) == 1, notifications()
    ok("the window opened after the refusal shows the same reason in its alert; Понятно dismisses it for good")


def window_lifecycle(app):
    ui.click(app.obj("Нужные сервисы ближе", "label", within=app.main))
    ui.key("ctrl+w")
    ui.wait_for(lambda: not app.showing(MAIN_TITLE), what="the window to close")
    time.sleep(0.5)
    assert app.process.poll() is None, "closing the window quit the application"
    app.tray.wait_for(lambda t: t.tooltip_text == "TaviVPN · Не подключено", what="the tray item")
    app.open_panel()
    app.press("Открыть TaviVPN", within=app.panel)
    app.main()
    assert not app.showing(PANEL_TITLE)
    ok("closing the window leaves the application in the tray; Открыть TaviVPN brings it back")

    ui.click(app.obj("Нужные сервисы ближе", "label", within=app.main))
    ui.key("ctrl+w")
    ui.wait_for(lambda: not app.showing(MAIN_TITLE), what="the window to close")
    second = subprocess.run(["tavivpn"], capture_output=True, text=True, timeout=20)
    assert second.returncode == 0, second
    app.main()
    assert app.process.poll() is None
    ok("a second launch shows the first instance's window and exits")

    app.quit()
    sni.wait_no_items()
    ok("Выйти из TaviVPN in the tray menu quits")


def main():
    # The desktop's notification daemon: ours, reading what the user is shown.
    notifier = ui.start_helper("notification_server.py", os.path.join(os.environ["TAVI_UI_SESSION_DIR"],
                               "notifications.ready"), "--log", NOTIFICATIONS)
    app = App()
    try:
        launch_and_tray(app)
        connection_screen_disconnected(app)
        panel_disconnected_and_error(app)
        settings_sign_in(app)
        server_sheet(app)
        services_sheet(app)
        panel_connecting(app)
        connected(app)
        refused_by_server(app)
        window_lifecycle(app)
    finally:
        if app.process.poll() is None:
            app.process.terminate()
            app.process.wait(timeout=10)
        ui.stop_helper(notifier)
    print(f"{checks} checks passed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
