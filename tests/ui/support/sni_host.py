"""What a desktop panel does with the tray items registered with our watcher
(sni_watcher.py), so that the `ui` tests see what a panel would draw.

For each item: reads all its org.kde.StatusNotifierItem properties when it
registers, and again the ones a New* signal names (NewTitle -> Title,
NewIcon -> IconName and IconPixmap, ...; NewStatus carries its value); reads
its menu (com.canonical.dbusmenu at the item's Menu path) with GetLayout and
follows LayoutUpdated (read it again) and ItemsPropertiesUpdated (merge the
changed properties), as panels do. A panel never polls: a property that
changes without its signal stays stale here, and the tests notice.

The tests read this over the bus: interface ru.tavivpn.test.TrayHost at
/TrayHost on the watcher's name.
  View(item) -> s       JSON: props, signal counts, menu entries, errors
  PickMenuEntry(item, label)   a user picking an entry of the shown menu:
                        AboutToShow, GetLayout, Event opened / clicked / closed
`item` is "service/path" as registered, or "" for the first item.
"""
import collections
import json

import dbus
import dbus.service

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
HOST_IFACE = "ru.tavivpn.test.TrayHost"
HOST_PATH = "/TrayHost"
CALL_TIMEOUT = 10

# What a panel reads again when the item says something changed.
REFRESH = {
    "NewTitle": ("Title",),
    "NewIcon": ("IconName", "IconPixmap"),
    "NewToolTip": ("ToolTip",),
    "NewAttentionIcon": ("AttentionIconName", "AttentionIconPixmap"),
    "NewOverlayIcon": ("OverlayIconName", "OverlayIconPixmap"),
    "NewMenu": ("Menu",),
}


def plain(value):
    """dbus-python values as JSON-friendly Python ones (pixmaps as [w, h])."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.ByteArray, bytes)) or (isinstance(value, dbus.Array) and value.signature == "y"):
        return len(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def pixmap_sizes(pixmaps):
    return [[int(w), int(h)] for w, h, _data in pixmaps]


def item_prop(name, value):
    if name.endswith("IconPixmap"):
        return pixmap_sizes(value)
    if name == "ToolTip":
        icon, pixmaps, title, description = value
        return [str(icon), pixmap_sizes(pixmaps), str(title), str(description)]
    return plain(value)


def strip_mnemonic(label):
    """"_Quit" -> "Quit", "a__b" -> "a_b", as a panel draws the label."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 1
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


class HostedItem:
    def __init__(self, bus, key, owner, path):
        self.bus, self.key, self.owner, self.path = bus, key, owner, path
        self.props = {}
        self.signals = collections.Counter()
        self.menu_path = None
        self.menu = []                      # [[id, props]] in layout order
        self.menu_revision = None
        self.menu_signals = collections.Counter()
        self.errors = []
        self._matches = []
        self.obj = bus.get_object(owner, path, introspect=False)
        self._matches.append(bus.add_signal_receiver(
            self._item_signal, dbus_interface=ITEM_IFACE, bus_name=owner, path=path, member_keyword="member"))
        self.obj.GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE, timeout=CALL_TIMEOUT,
                        reply_handler=self._got_all, error_handler=self._failed("GetAll"))

    def close(self):
        for match in self._matches:
            match.remove()
        self._matches = []

    def _failed(self, what):
        return lambda error: self.errors.append(f"{what}: {error.get_dbus_name()}: {error.get_dbus_message()}")

    # --- the item ---------------------------------------------------------------------
    def _got_all(self, props):
        for name, value in props.items():
            self._set(str(name), value)

    def _set(self, name, value):
        self.props[name] = item_prop(name, value)
        if name == "Menu" and str(value) != self.menu_path:
            self._watch_menu(str(value))

    def _item_signal(self, *args, member=None):
        self.signals[member] += 1
        if member == "NewStatus":
            self.props["Status"] = str(args[0])
            return
        for name in REFRESH.get(member, ()):
            self.obj.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE, timeout=CALL_TIMEOUT,
                         reply_handler=lambda value, name=name: self._set(name, value),
                         error_handler=self._failed(f"Get {name}"))

    # --- its menu ---------------------------------------------------------------------
    def _watch_menu(self, menu_path):
        self.menu_path = menu_path
        self.menu_obj = self.bus.get_object(self.owner, menu_path, introspect=False)
        self._matches.append(self.bus.add_signal_receiver(
            self._menu_signal, dbus_interface=MENU_IFACE, bus_name=self.owner, path=menu_path,
            member_keyword="member"))
        self._read_layout()

    def _read_layout(self):
        self.menu_obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE,
                                timeout=CALL_TIMEOUT, reply_handler=self._got_layout,
                                error_handler=self._failed("GetLayout"))

    def _got_layout(self, revision, layout):
        self.menu_revision = int(revision)
        entries = []

        def walk(node):
            item_id, props, children = node
            if int(item_id) != 0:
                entries.append([int(item_id), plain(props)])
            for child in children:
                walk(child)
        walk(layout)
        self.menu = entries

    def _menu_signal(self, *args, member=None):
        self.menu_signals[member] += 1
        if member == "LayoutUpdated":
            self._read_layout()
        elif member == "ItemsPropertiesUpdated":
            updated, removed = args
            by_id = {item_id: props for item_id, props in self.menu}
            for item_id, props in updated:
                by_id.get(int(item_id), {}).update(plain(props))
            for item_id, names in removed:
                for name in names:
                    by_id.get(int(item_id), {}).pop(str(name), None)

    def view(self):
        return {
            "item": self.key,
            "props": self.props,
            "signals": dict(self.signals),
            "menu": [dict(props, id=item_id, label=strip_mnemonic(props.get("label", "")))
                     for item_id, props in self.menu],
            "menuRevision": self.menu_revision,
            "menuSignals": dict(self.menu_signals),
            "errors": self.errors,
        }

    def pick(self, label):
        """A user opening the menu and picking `label`."""
        self.menu_obj.AboutToShow(0, dbus_interface=MENU_IFACE, timeout=CALL_TIMEOUT)
        revision, layout = self.menu_obj.GetLayout(0, -1, dbus.Array([], signature="s"),
                                                   dbus_interface=MENU_IFACE, timeout=CALL_TIMEOUT)
        self._got_layout(revision, layout)
        entry = next((e for e in self.view()["menu"] if e["label"] == label), None)
        if entry is None:
            raise dbus.exceptions.DBusException(f"no entry {label!r} in {self.view()['menu']}",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        if not entry.get("enabled", True) or not entry.get("visible", True):
            raise dbus.exceptions.DBusException(f"entry {label!r} cannot be picked: {entry}",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        stamp = dbus.UInt32(0)
        data = dbus.String("", variant_level=1)
        self.menu_obj.Event(0, "opened", data, stamp, dbus_interface=MENU_IFACE, timeout=CALL_TIMEOUT)
        self.menu_obj.Event(entry["id"], "clicked", data, stamp, dbus_interface=MENU_IFACE, timeout=CALL_TIMEOUT)
        # The entry may have ended the application: nobody may answer.
        self.menu_obj.Event(0, "closed", data, stamp, dbus_interface=MENU_IFACE,
                            reply_handler=lambda: None, error_handler=lambda error: None)


class TrayHost(dbus.service.Object):
    """The view of all registered items, for the tests."""

    def __init__(self, bus):
        super().__init__(bus, HOST_PATH)
        self._bus = bus
        self._items = {}     # key -> HostedItem, in registration order

    def add(self, key, owner, path):
        self._items[key] = HostedItem(self._bus, key, owner, path)

    def remove(self, key):
        item = self._items.pop(key, None)
        if item is not None:
            item.close()

    def _item(self, key):
        if not key and self._items:
            return next(iter(self._items.values()))
        if key in self._items:
            return self._items[key]
        raise dbus.exceptions.DBusException(f"no item {key!r}; items: {list(self._items)}",
                                            name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(HOST_IFACE, in_signature="s", out_signature="s")
    def View(self, key):
        return json.dumps(self._item(key).view(), ensure_ascii=False)

    @dbus.service.method(HOST_IFACE, in_signature="ss", out_signature="")
    def PickMenuEntry(self, key, label):
        self._item(key).pick(label)
