"""The desktop application's shell as a person meets it on the desktops
people use, without a tunnel service: the keyboard, reopening the window, the
panel's Escape, and a desktop without a tray (Wayland under weston).

    shell_test.py x11 TAVIVPN SHOTS        # X11 with a tray host (scripts/ui-session)
    shell_test.py x11-xembed TAVIVPN SHOTS        # X11, an XEmbed tray (trayer), no watcher (--no-tray)
    shell_test.py wayland-no-tray TAVIVPN SHOTS   # weston, no tray host (--wayland --no-tray)

Controls are found by the names a screen reader reads; keys and clicks are
real X input events (weston takes them as its seat's).
"""
import os
import subprocess
import sys
import time

import dbus
from PIL import ImageChops

import portal_settings
import sni_client as sni
import tavi_ui as ui

MODE, TAVIVPN, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
SESSION = os.environ["TAVI_UI_SESSION_DIR"]
MAIN = "TaviVPN"
PANEL = "Панель TaviVPN"
NOTICE = "Значок в трее недоступен"
TIMEOUT = 20

checks = 0


def ok(what):
    global checks
    checks += 1
    print(f"ok {checks} - {what}", flush=True)


class App:
    def __init__(self, *args):
        self.log_path = os.path.join(SHOTS, f"tavivpn-{MODE}-{checks}.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([TAVIVPN, *args], stdout=self.log, stderr=subprocess.STDOUT)
        self.app = ui.find_app(timeout=TIMEOUT)

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def main(self):
        return ui.wait_for_object(MAIN, "frame", app=self.app, timeout=TIMEOUT)

    def showing(self, title):
        frame = ui.find(self.app, title, "frame")
        return frame is not None and ui.has_state(frame, "showing")

    def obj(self, name, role=None, timeout=TIMEOUT):
        return ui.wait_for(lambda: ui.find(self.app, name, role, ("showing",)), timeout,
                           what=f"{role or 'object'} {name!r}", dump=lambda: ui.tree_text(self.app))

    def absent(self, name, role=None, timeout=TIMEOUT):
        ui.wait_for(lambda: ui.find(self.app, name, role, ("showing",)) is None, timeout,
                    what=f"{role or 'object'} {name!r} to go", dump=lambda: ui.tree_text(self.app))

    def focused(self, name, role="push button", timeout=TIMEOUT):
        return ui.wait_for(lambda: ui.find(self.app, name, role, ("showing", "focused")), timeout,
                           what=f"{name!r} to have the keyboard focus", dump=lambda: ui.tree_text(self.app))

    def tab_to(self, name, role="push button", limit=20):
        """Tab until `name` has the focus, as a keyboard user does."""
        for _ in range(limit):
            if ui.find(self.app, name, role, ("showing", "focused")):
                return
            ui.key("Tab")
            try:
                ui.wait_for(lambda: ui.find(self.app, lambda n: True, None, ("showing", "focused")), timeout=5)
            except ui.UiTimeout:
                pass
            if ui.find(self.app, name, role, ("showing", "focused")):
                return
        raise AssertionError(f"Tab never reached {name!r}:\n{ui.tree_text(self.app)}")

    def wait_exit(self, timeout=TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def crop(obj, margin=8):
    x, y, w, h = ui.extents(obj)
    return (x - margin, y - margin, w + 2 * margin, h + 2 * margin)


def reopened_connection_screen(app, server):
    """What the connection screen shows, disconnected, in a window made anew."""
    app.obj("Не подключено", "label")
    power = app.obj("Подключить VPN", "push button")
    assert ui.is_enabled(power), ui.tree_text(app.app)
    app.obj(f"Зарубежные сервисы, {server}", "push button")
    app.obj("Остальной интернет — напрямую", "label")
    assert ui.find(app.app, lambda n: n.startswith("Загрузка"), states=("showing",)) is None, \
        "the hidden rates are read by a screen reader"


# --- X11 with a tray host ---------------------------------------------------------------

def keyboard_x11(app):
    app.main()
    power = app.obj("Подключить VPN", "push button")
    rect = crop(power)
    ui.click(app.obj("Нужные сервисы ближе", "label"))  # the window is active, nothing focused
    before = ui.screenshot(os.path.join(SHOTS, "power-unfocused.png"), rect)
    app.tab_to("Подключить VPN")
    after = ui.wait_for(lambda: (lambda img: ImageChops.difference(before.convert("RGB"), img.convert("RGB")).getbbox()
                                 and img)(ui.screenshot(os.path.join(SHOTS, "focus-ring.png"), rect)),
                        what="the focused power button to look different")
    assert after is not None
    ui.screenshot(os.path.join(SHOTS, "window-focus-ring.png"), app.main())
    ok("Tab reaches the power button and a focus ring shows on it")

    app.tab_to("Зарубежные сервисы, Автоматически")
    ui.key("Return")
    app.obj("Сервер", "heading")
    app.focused("Закрыть") if ui.find(app.app, "Закрыть", "push button", ("showing", "focused")) else None
    ui.key("Escape")
    app.absent("Сервер", "heading")
    app.focused("Зарубежные сервисы, Автоматически")
    ok("Return opens the server sheet from the focused card; Escape closes it and the focus returns to the card")

    app.tab_to("Зарубежные сервисы, Автоматически")
    ui.key("Return")
    app.obj("Сервер", "heading")
    app.tab_to("Польша")
    ui.key("Return")
    app.absent("Сервер", "heading")
    app.obj("Зарубежные сервисы, Польша", "push button")
    app.focused("Зарубежные сервисы, Польша")
    ok("Tab and Return choose a server in the sheet; the focus is back on the card")


def reopening_x11(app):
    app.tab_to("Настройки")
    ui.key("Return")
    app.obj("Настройки", "heading")
    app.tab_to("Что работает")
    ui.key("Return")
    app.obj("Что работает", "heading")
    # The user moved and resized the window: it comes back as it was.
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.process.pid), "--name",
                             f"^{MAIN}$"], capture_output=True, text=True).stdout.split()[0]
    placed = (120, 40, 520, 720)
    ui.xdotool("windowsize", window, str(placed[2]), str(placed[3]))
    ui.xdotool("windowmove", window, str(placed[0]), str(placed[1]))
    ui.wait_for(lambda: tuple(ui.extents(app.main())) == placed, what=f"the window at {placed}",
                dump=lambda: str(ui.extents(app.main())))
    ui.key("ctrl+w")
    ui.wait_for(lambda: not app.showing(MAIN), what="the window to close")
    assert app.process.poll() is None, "closing the window quit the application with a tray"
    # A second launch asks the running application to show its window.
    second = subprocess.run([TAVIVPN], capture_output=True, text=True, timeout=TIMEOUT)
    assert second.returncode == 0, second
    app.main()
    ui.wait_for(lambda: tuple(ui.extents(app.main())) == placed, what=f"the reopened window at {placed}",
                dump=lambda: str(ui.extents(app.main())))
    reopened_connection_screen(app, "Польша")
    app.obj("Настройки", "push button")
    assert ui.find(app.app, "Что работает", "heading", ("showing",)) is None, ui.tree_text(app.app)
    ui.screenshot(os.path.join(SHOTS, "window-reopened.png"), app.main())
    ok("closed on the settings screen with a sheet open, the window reopens where and as large as it was, on a "
       "fresh connection screen: Не подключено, Подключить VPN enabled, the chosen server, no rates read")


def panel_escape_x11(app):
    tray = sni.wait_for_item()
    ui.move_pointer(1180, 12)
    tray.activate(1180, 12)
    ui.wait_for(lambda: app.showing(PANEL) and ui.has_state(ui.find(app.app, PANEL, "frame"), "active"),
                what="the panel to open and take the focus", dump=lambda: ui.tree_text(app.app))
    states = [subprocess.run(["xprop", "-id", w, "_NET_WM_STATE"], capture_output=True, text=True).stdout
              for w in subprocess.run(["xdotool", "search", "--name", PANEL], capture_output=True,
                                      text=True).stdout.split()]
    assert any("_NET_WM_STATE_SKIP_TASKBAR" in s and "_NET_WM_STATE_SKIP_PAGER" in s for s in states), states
    ok("the panel's window asks to stay out of the task bar and the window switcher")
    ui.key("Escape")
    ui.wait_for(lambda: not app.showing(PANEL), what="Escape to close the panel", dump=lambda: ui.tree_text(app.app))
    ok("Escape closes the tray panel")
    return tray


def alert_return_x11(app):
    # No tunnel service here: connecting fails with an alert.
    app.click_power = ui.click(app.obj("Подключить VPN", "push button"))
    app.obj("Подключение", "heading", timeout=60)
    app.focused("Понятно")
    ui.key("Return")
    app.absent("Подключение", "heading")
    app.focused("Подключить VPN")
    ok("the connection alert's one button takes Return; the focus goes back to the power button")


def tray_glyph_x11(app):
    """The tray item as a panel reads it: the symbolic icon name, pixmaps at
    1x and 2x, their colour against the desktop's scheme (the portal says
    prefer light at start: a dark glyph; then dark: a light one)."""
    tray = sni.wait_for_item()
    assert tray.prop("IconName") == "tavivpn-disconnected-symbolic", tray.prop("IconName")
    sizes = {(p.width, p.height) for p in tray.icon_pixmaps()}
    assert {(22, 22), (44, 44)} <= sizes, sizes
    on_light = tray.icon()
    assert sum(on_light.average_color()[:3]) / 3 < 100, on_light.average_color()
    on_light.save_png(os.path.join(SHOTS, "tray-prefer-light.png"))
    portal_settings.set_color_scheme(1)
    tray.wait_for(lambda t: sum(t.icon().average_color()[:3]) / 3 > 180, what="a light glyph")
    on_dark = tray.icon()
    on_dark.save_png(os.path.join(SHOTS, "tray-prefer-dark.png"))
    ok(f"tray item: IconName {tray.prop('IconName')}, pixmaps {sorted(sizes)}, dark glyph on a light scheme, "
       "light glyph once the scheme turns dark")


def tray_item_x11(app):
    """The item as the panel (our host) has it: the name a screen reader
    reads, the protocol's fixed properties, and the menu over dbusmenu."""
    tray = sni.wait_for_item()
    assert tray.title == "TaviVPN: Не подключено", tray.title
    view = tray.wait_host(lambda v: v["props"].get("Title") and v["menuRevision"] is not None,
                          what="the panel to read the item and its menu")
    props = view["props"]
    assert props["Title"] == "TaviVPN: Не подключено", props
    assert (props["Category"], props["Status"], props["ItemIsMenu"], props["Id"]) == \
        ("ApplicationStatus", "Active", False, "tavivpn"), props
    assert props["ToolTip"][2] == "TaviVPN · Не подключено", props["ToolTip"]
    menu = [(e.get("type", "standard"), e["label"], e.get("enabled", True)) for e in view["menu"]]
    assert menu == [("standard", "Проверить обновления…", False), ("separator", "", True),
                    ("standard", "Выйти из TaviVPN", True)], menu
    assert not view["errors"], view["errors"]
    menu_object = sni.bus().get_object(tray.service, tray.menu_path, introspect=False)
    try:
        menu_object.GetLayout(999, -1, dbus.Array([], signature="s"), dbus_interface=sni.MENU_IFACE)
        raise AssertionError("GetLayout of an item that does not exist was answered")
    except dbus.DBusException as e:
        assert e.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs", e
    ok("tray item: Title TaviVPN: Не подключено, ApplicationStatus, not a menu itself; its dbusmenu holds "
       "Проверить обновления… (disabled), a separator and Выйти из TaviVPN, and refuses unknown items")
    return tray


def panel_from_activate_x11(app, tray):
    """A host passes where the user clicked; the pointer is elsewhere. The
    panel opens next to that point, inside the screen that has it."""
    sw, sh = ui.screen_size()
    ui.move_pointer(sw // 2, sh // 2)
    cases = [
        ("a bottom-left panel", (30, sh - 10), lambda x, y, w, h: x == 0 and y + h == sh - 10 - 4),
        ("a top-right panel", (sw - 30, 10), lambda x, y, w, h: x + w == sw and y == 10 + 4),
    ]
    for where, point, placed in cases:
        tray.activate(*point)
        ui.wait_for(lambda: app.showing(PANEL), what=f"the panel to open from {where}",
                    dump=lambda: ui.tree_text(app.app))
        panel = ui.find(app.app, PANEL, "frame")
        rect = ui.extents(panel)
        x, y, w, h = rect
        assert 0 <= x and x + w <= sw and 0 <= y and y + h <= sh, (rect, (sw, sh))
        assert placed(*rect), (where, point, rect)
        if point[1] > sh // 2:
            ui.screenshot(os.path.join(SHOTS, "panel-from-activate.png"))
        tray.activate(*point)
        ui.wait_for(lambda: not app.showing(PANEL), what="a second click to close the panel")
        ok(f"Activate{point} from {where} opens the panel at that point inside the screen ({rect}); "
           "a second Activate closes it")


def secondary_activate_x11(app, tray):
    ui.click(app.obj("Нужные сервисы ближе", "label"))
    ui.key("ctrl+w")
    ui.wait_for(lambda: not app.showing(MAIN), what="the window to close")
    tray.secondary_activate(640, 10)
    app.main()
    app.obj("Подключить VPN", "push button")
    ok("a middle click on the tray item (SecondaryActivate) opens the main window")


def visible_window_at(app, x, y):
    """A mapped window of the application with its top-left corner at (x, y)."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.process.pid)],
                         capture_output=True, text=True).stdout.split()
    for window in ids:
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout
        if f"Position: {x},{y} " in geometry:
            return window
    return None


def context_menu_x11(app, tray):
    """A host that asks the item to show its menu itself (ContextMenu) gets
    the same menu at the point it gives."""
    tray.context_menu(600, 12)
    window = ui.wait_for(lambda: visible_window_at(app, 600, 12), what="the tray menu to pop up at (600, 12)")
    ui.screenshot(os.path.join(SHOTS, "tray-context-menu.png"), (590, 2, 240, 80))
    ui.key("Escape")
    ui.wait_for(lambda: not visible_window_at(app, 600, 12), what="Escape to close the tray menu")
    ok(f"ContextMenu(600, 12) pops the tray menu up at that point (window {window}); Escape closes it")


def run_x11():
    portal = ui.start_helper("portal_settings.py", os.path.join(SESSION, "portal.ready"), "--color-scheme", "2")
    app = App()
    try:
        tray_glyph_x11(app)
        tray = tray_item_x11(app)
        panel_from_activate_x11(app, tray)
        secondary_activate_x11(app, tray)
        context_menu_x11(app, tray)
        keyboard_x11(app)
        reopening_x11(app)
        tray = panel_escape_x11(app)
        alert_return_x11(app)
        tray.pick_menu("Выйти из TaviVPN")
        assert app.wait_exit() == 0
        ok("Выйти из TaviVPN, picked in the panel's menu, quits")
    finally:
        app.stop()
        ui.stop_helper(portal)


# --- X11 with an XEmbed tray ------------------------------------------------------------

def xembed_icon_shown():
    """Whether a window of ours is embedded in trayer's panel."""
    panels = subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True, text=True).stdout.split()
    trees = [subprocess.run(["xwininfo", "-tree", "-id", w], capture_output=True, text=True).stdout for w in panels]
    return any('("tavivpn" "TaviVPN")' in tree for tree in trees)


def run_x11_xembed():
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "24",
                             "--SetDockType", "true", "--expand", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    app = None
    try:
        ui.wait_for(lambda: subprocess.run(["xdotool", "search", "--class", "trayer"], capture_output=True).returncode
                    == 0, what="trayer to show its panel")
        app = App()
        app.main()
        ui.wait_for(xembed_icon_shown, what="the tray icon in the XEmbed tray")
        ui.key("ctrl+w")
        ui.wait_for(lambda: not app.showing(MAIN), what="the window to close")
        assert app.process.poll() is None, "closing the window quit although an XEmbed tray is there"
        ok("without a StatusNotifierItem host Qt's tray icon sits in the XEmbed tray; closing the window keeps "
           "the application")

        watcher = ui.start_helper("sni_watcher.py", os.path.join(SESSION, "xembed-watcher.ready"))
        try:
            item = sni.wait_for_item(timeout=TIMEOUT)
            item.wait_host(lambda v: v["props"].get("Title") == "TaviVPN: Не подключено",
                           what="the panel to read the item")
            ui.wait_for(lambda: not xembed_icon_shown(), what="the XEmbed icon to go")
            ok("a StatusNotifierItem host that comes takes the item (TaviVPN: Не подключено) from the XEmbed tray")
        finally:
            ui.stop_helper(watcher)
        ui.wait_for(xembed_icon_shown, what="the tray icon back in the XEmbed tray")
        assert app.process.poll() is None and not app.showing(MAIN)
        ok("when that host goes the icon goes back to the XEmbed tray; the application stays in the tray")

        second = subprocess.run([TAVIVPN], capture_output=True, text=True, timeout=TIMEOUT)
        assert second.returncode == 0, second
        app.main()
        ui.click(app.obj("Нужные сервисы ближе", "label"))
        ui.key("ctrl+q")
        assert app.wait_exit() == 0
        ok("Ctrl+Q quits")
    finally:
        if app:
            app.stop()
        tray.terminate()
        tray.wait(timeout=10)


# --- Wayland, no tray host ------------------------------------------------------------------

def run_wayland_no_tray():
    app = App()
    try:
        app.main()
        app.obj(NOTICE, "heading")
        app.focused("Понятно")
        ui.screenshot(os.path.join(SHOTS, "window-no-tray.png"))
        ui.key("Return")
        app.absent(NOTICE, "heading")
        ok("without a tray host the window explains once why there is no tray item; Return dismisses it")

        app.tab_to("Настройки")
        ui.key("Return")
        app.obj("Настройки", "heading")
        app.obj("Выйти из TaviVPN", "push button")
        app.obj("Проверить обновления…", "push button")
        ok("the settings screen, reached by keyboard, carries Проверить обновления… and Выйти из TaviVPN")

        ui.key("ctrl+w")
        assert app.wait_exit() == 0
        out = app.output()
        assert "systemTrayWindowChanged" not in out and "No such signal" not in out, out
        ok("closing the window quits; nothing about a tray is printed")
    finally:
        app.stop()

    app = App()
    try:
        app.main()
        app.obj("Подключить VPN", "push button")
        assert ui.find(app.app, NOTICE, "heading", ("showing",)) is None, "the notice came again"
        ok("the notice is not shown on the next start")

        # A tray host that starts after us: the tray item appears and the
        # window is no longer the whole application.
        watcher = ui.start_helper("sni_watcher.py", os.path.join(SESSION, "late-watcher.ready"))
        try:
            tray = sni.wait_for_item(timeout=TIMEOUT)
            app.tab_to("Настройки")
            ui.key("Return")
            app.obj("Настройки", "heading")
            app.absent("Выйти из TaviVPN", "push button")
            ui.key("ctrl+w")
            ui.wait_for(lambda: not app.showing(MAIN), what="the window to close")
            assert app.process.poll() is None, "closing the window quit although a tray host is there"
            ok("a tray host that appears later gets the tray item; closing the window then keeps the application")

            # Wayland cannot place the panel at the item: a click opens the window.
            tray.activate(1180, 12)
            app.main()
            reopened_connection_screen(app, "Автоматически")
            assert not app.showing(PANEL), "the panel opened on Wayland"
            ui.screenshot(os.path.join(SHOTS, "window-reopened-wayland.png"))
            ui.key("ctrl+w")
            ui.wait_for(lambda: not app.showing(MAIN), what="the window to close")
            ok("on Wayland a click on the tray item opens the main window, made anew: Не подключено, "
               "Подключить VPN enabled, the server, no rates read")
        finally:
            ui.stop_helper(watcher)
        # The host went away while the window was closed: the window comes back.
        app.main()
        app.obj("Подключить VPN", "push button")
        ok("when the tray host goes away the window is shown again")

        # A tray host that comes back (a panel restarted) gets the item again.
        watcher = ui.start_helper("sni_watcher.py", os.path.join(SESSION, "watcher-again.ready"))
        try:
            tray = sni.wait_for_item(timeout=TIMEOUT)
            tray.wait_host(lambda v: v["props"].get("Title") == "TaviVPN: Не подключено",
                           what="the returning panel to read the item")
            ok("the item registers again with a watcher that comes back, named TaviVPN: Не подключено")
        finally:
            ui.stop_helper(watcher)
        app.main()
        ui.key("ctrl+q")
        assert app.wait_exit() == 0
        ok("Ctrl+Q quits")
        del tray
    finally:
        app.stop()

    started = time.monotonic()
    tray_only = subprocess.run([TAVIVPN, "--tray"], capture_output=True, text=True, timeout=TIMEOUT)
    assert tray_only.returncode == 0, tray_only
    assert "No such signal" not in tray_only.stderr, tray_only.stderr
    ok(f"tavivpn --tray without a tray host ends quietly ({time.monotonic() - started:.1f} s)")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    if MODE == "x11":
        run_x11()
    elif MODE == "x11-xembed":
        run_x11_xembed()
    elif MODE == "wayland-no-tray":
        run_wayland_no_tray()
    else:
        raise SystemExit(f"unknown mode {MODE}")
    print(f"{checks} checks passed", flush=True)


if __name__ == "__main__":
    sys.exit(main())
