"""Looking at the tray item the way a desktop panel does, for the `ui` tests.

Talks to our StatusNotifierWatcher (sni_watcher.py, started by
scripts/ui-session) and to the items registered with it, over the session
bus: title, tool tip, icon pixmap, the context menu (com.canonical.dbusmenu)
and Activate. Needs python3-dbus; no main loop (blocking calls only).
"""
import collections
import json
import os
import time

import dbus

from tavi_ui import wait_for

WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
HOST = ("org.kde.StatusNotifierWatcher", "/TrayHost", "ru.tavivpn.test.TrayHost")
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
DEFAULT_TIMEOUT = float(os.environ.get("TAVI_UI_TIMEOUT", "10"))

_bus = None


def bus():
    global _bus
    if _bus is None:
        _bus = dbus.SessionBus()
    return _bus


def _wait(predicate, timeout, what):
    return wait_for(predicate, timeout, what=what)


def _plain(value):
    """dbus-python values as plain Python ones."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return bytes(value)
    if isinstance(value, dbus.ByteArray):
        return bytes(value)
    if isinstance(value, dict):
        return {_plain(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


# --- the watcher ----------------------------------------------------------------------

def registered_items():
    """[(service, path)] of the items registered with the watcher.

    Qt registers "org.kde.StatusNotifierItem-PID-N" with /StatusNotifierItem;
    others may register their unique name and a path.
    """
    name, path, iface = WATCHER
    watcher = bus().get_object(name, path)
    items = watcher.Get(iface, "RegisteredStatusNotifierItems", dbus_interface=PROPS_IFACE)
    out = []
    for item in items:
        item = str(item)
        slash = item.index("/")
        out.append((item[:slash], item[slash:]))
    return out


def wait_for_item(timeout=DEFAULT_TIMEOUT, pred=None):
    """The first registered item (for which pred(item) holds, if given) as TrayItem."""
    def found():
        for service, path in registered_items():
            item = TrayItem(service, path)
            if pred is None or pred(item):
                return item
        return None
    return _wait(found, timeout, "a StatusNotifierItem to be registered")


def wait_no_items(timeout=DEFAULT_TIMEOUT):
    """Waits until no item is registered (the application has gone)."""
    _wait(lambda: not registered_items(), timeout, "the StatusNotifierItem to go away")


# --- pixmaps ------------------------------------------------------------------------------

class Pixmap(collections.namedtuple("Pixmap", "width height data")):
    """One entry of IconPixmap: ARGB32, big-endian (bytes A, R, G, B per pixel)."""

    def image(self):
        """As a PIL RGBA image."""
        from PIL import Image
        return Image.frombytes("RGBA", (self.width, self.height), self.data, "raw", "ARGB")

    def save_png(self, path):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.image().save(path)

    def opaque_pixels(self):
        return sum(1 for a in self.data[0::4] if a)

    def average_color(self):
        """(r, g, b) averaged over the non-transparent pixels, or None."""
        n = r = g = b = 0
        for i in range(0, len(self.data), 4):
            if self.data[i]:
                n += 1
                r += self.data[i + 1]; g += self.data[i + 2]; b += self.data[i + 3]
        return (r // n, g // n, b // n) if n else None


def pixmap_difference(a, b):
    """How many pixels differ between two pixmaps (all of them if the sizes differ)."""
    if (a.width, a.height) != (b.width, b.height):
        return max(a.width * a.height, b.width * b.height)
    return sum(1 for i in range(0, len(a.data), 4) if a.data[i:i + 4] != b.data[i:i + 4])


def pixmaps_equal(a, b):
    return pixmap_difference(a, b) == 0


# --- the menu ----------------------------------------------------------------------------

class MenuEntry(collections.namedtuple("MenuEntry", "id label enabled visible type toggle_state children props")):
    """One com.canonical.dbusmenu item. label has the mnemonic marks removed
    ("_Выход" -> "Выход"); type is "standard" or "separator"; toggle_state is
    1 (checked), 0, -1 (not a check item)."""

    def walk(self):
        for c in self.children:
            yield c
            yield from c.walk()


def _strip_mnemonic(label):
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def _entry(layout):
    item_id, props, kids = layout
    props = _plain(props)
    return MenuEntry(
        id=int(item_id),
        label=_strip_mnemonic(props.get("label", "")),
        enabled=props.get("enabled", True),
        visible=props.get("visible", True),
        type=props.get("type", "standard"),
        toggle_state=props.get("toggle-state", -1),
        children=[_entry(k) for k in kids],
        props=props,
    )


# --- one item --------------------------------------------------------------------------------

class TrayItem:
    """A registered StatusNotifierItem. Every read goes to the application."""

    def __init__(self, service, path="/StatusNotifierItem"):
        self.service, self.path = service, path
        self._obj = bus().get_object(service, path, introspect=False)

    def __repr__(self):
        return f"TrayItem({self.service!r}, {self.path!r})"

    def prop(self, name):
        return _plain(self._obj.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE))

    def props(self):
        return _plain(self._obj.GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE))

    @property
    def id(self):
        return self.prop("Id")

    @property
    def title(self):
        return self.prop("Title")

    @property
    def status(self):
        return self.prop("Status")

    def tooltip(self):
        """(icon name, [Pixmap], title, description) from ToolTip (s a(iiay) s s).
        Qt 6.4 sends ('', [], QSystemTrayIcon::toolTip(), '')."""
        icon_name, pixmaps, title, description = self.prop("ToolTip")
        return (icon_name, [Pixmap(w, h, d) for w, h, d in pixmaps], title, description)

    @property
    def tooltip_text(self):
        """The tool tip's text: the third field, where Qt puts QSystemTrayIcon::toolTip."""
        return self.tooltip()[2]

    def icon_pixmaps(self):
        return [Pixmap(w, h, d) for w, h, d in self.prop("IconPixmap")]

    def icon(self):
        """The largest IconPixmap entry (Qt sends one, 22 x 22 seen), or None."""
        pixmaps = self.icon_pixmaps()
        return max(pixmaps, key=lambda p: p.width * p.height) if pixmaps else None

    @property
    def menu_path(self):
        return self.prop("Menu")

    def _menu(self):
        return bus().get_object(self.service, self.menu_path, introspect=False)

    def menu(self):
        """The context menu's top-level entries (MenuEntry, children included)."""
        menu = self._menu()
        try:
            menu.AboutToShow(0, dbus_interface=MENU_IFACE)
        except dbus.DBusException:
            pass
        _revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        return _entry(layout).children

    def menu_labels(self, visible_only=True):
        """Labels of the menu's entries, separators left out."""
        return [e.label for e in self._all_entries()
                if e.type != "separator" and (e.visible or not visible_only)]

    def menu_entry(self, label):
        for e in self._all_entries():
            if e.label == label:
                return e
        raise AssertionError(f"no menu entry {label!r}; the menu has {self.menu_labels(False)}")

    def _all_entries(self):
        for e in self.menu():
            yield e
            yield from e.walk()

    def click_menu(self, label):
        """What a panel sends when the user picks the entry: Event(id, "clicked")."""
        entry = self.menu_entry(label)
        self._menu().Event(entry.id, "clicked", dbus.String("", variant_level=1),
                           dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU_IFACE)

    def activate(self, x, y):
        """A primary click on the tray icon at screen (x, y)."""
        self._obj.Activate(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)

    def secondary_activate(self, x, y):
        self._obj.SecondaryActivate(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)

    def context_menu(self, x, y):
        self._obj.ContextMenu(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)

    # --- as the host sees it (sni_host.py) ---------------------------------------------
    def _host(self):
        name, path, _iface = HOST
        return bus().get_object(name, path, introspect=False)

    def host_view(self):
        """What the panel has of this item: {"props", "signals" (counts of
        New*), "menu" ([{id, label, enabled, visible, type...}]),
        "menuRevision", "menuSignals", "errors"}. Properties there change
        only through the item's signals."""
        return json.loads(str(self._host().View(f"{self.service}{self.path}", dbus_interface=HOST[2])))

    def wait_host(self, predicate, timeout=DEFAULT_TIMEOUT, what="the panel's view of the item to change"):
        """Polls predicate(view) on host_view(); returns the view."""
        def check():
            view = self.host_view()
            return view if predicate(view) else None
        return _wait(check, timeout, what)

    def pick_menu(self, label):
        """The user opens the item's menu on the panel and picks `label`."""
        self._host().PickMenuEntry(f"{self.service}{self.path}", label, dbus_interface=HOST[2])

    def wait_for(self, predicate, timeout=DEFAULT_TIMEOUT, what="the tray item to change"):
        """Polls predicate(self) (e.g. lambda t: t.tooltip_text == "...")."""
        return _wait(lambda: predicate(self), timeout, what)
