#!/usr/bin/python3
"""A StatusNotifierWatcher for the `ui` test session (scripts/ui-session).

Stands in for a desktop panel on the private session bus: owns
org.kde.StatusNotifierWatcher, keeps the list of registered tray items, drops
an item when its bus name goes away, and says that a host is registered. It
is that host too (sni_host.py): it reads every registered item and its menu
and follows their change signals, as a panel does. Qt
(QSystemTrayIcon) only talks StatusNotifierItem when the watcher is owned and
IsStatusNotifierHostRegistered reads true through an introspecting proxy, so
Introspect below declares the properties as well as the methods and signals.

    sni_watcher.py [--ready-file PATH]

PATH gets our pid once the bus name is ours (the object is exported first).
Runs until SIGTERM/SIGINT.
"""
import argparse
import sys

import dbus
import dbus.service

from session_bus_service import serve
from sni_host import TrayHost

BUS_NAME = "org.kde.StatusNotifierWatcher"
OBJECT_PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"
ITEM_PATH = "/StatusNotifierItem"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
INTROSPECT_IFACE = "org.freedesktop.DBus.Introspectable"

INTROSPECTION_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node name="/StatusNotifierWatcher">
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml_data" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, OBJECT_PATH)
        self._bus = bus
        self._host = host
        self._items = []          # "service/path", in registration order
        self._name_watches = {}   # service -> watch handle

    # --- org.kde.StatusNotifierWatcher ---------------------------------------
    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Qt passes a well-known name ("org.kde.StatusNotifierItem-PID-N");
        # others pass an object path and mean the caller's own connection.
        if service.startswith("/"):
            owner, path = sender, service
        else:
            owner, path = service, ITEM_PATH
        item = owner + path
        if item in self._items:
            return
        self._items.append(item)
        log(f"item registered: {item} (argument {service!r}, caller {sender})")
        if owner not in self._name_watches:
            self._name_watches[owner] = self._bus.watch_name_owner(
                owner, lambda new_owner, owner=owner: self._owner_changed(owner, new_owner))
        self.StatusNotifierItemRegistered(item)
        self._items_changed()
        self._host.add(item, owner, path)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        log(f"host registered: {service}")  # we are the host already

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    def _owner_changed(self, owner, new_owner):
        if new_owner:
            return
        gone = [i for i in self._items if i.startswith(owner + "/")]
        for item in gone:
            self._items.remove(item)
            log(f"item unregistered: {item}")
            self._host.remove(item)
            self.StatusNotifierItemUnregistered(item)
        watch = self._name_watches.pop(owner, None)
        if watch is not None:
            watch.cancel()
        if gone:
            self._items_changed()

    def _items_changed(self):
        self.PropertiesChanged(IFACE, {"RegisteredStatusNotifierItems": self._props()["RegisteredStatusNotifierItems"]}, [])

    # --- properties -----------------------------------------------------------------
    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self._items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        props = self._props()
        if interface not in (IFACE, "") or prop not in props:
            raise dbus.exceptions.DBusException(
                f"no property {interface}.{prop}", name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in (IFACE, ""):
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self._props(), signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, prop, value):
        raise dbus.exceptions.DBusException(
            f"{interface}.{prop} is read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    # dbus-python's own XML lists methods only; Qt's proxy needs the properties.
    @dbus.service.method(INTROSPECT_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION_XML


def log(text):
    print(f"sni-watcher: {text}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ready-file", help="written with our pid once the bus name is ours")
    args = parser.parse_args()

    return serve(BUS_NAME, lambda bus: Watcher(bus, TrayHost(bus)), args.ready_file,
                 on_ready=lambda bus: log(f"owns {BUS_NAME} as {bus.get_unique_name()}"))


if __name__ == "__main__":
    sys.exit(main())
