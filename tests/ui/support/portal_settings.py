#!/usr/bin/python3
"""The settings portal for the `ui` tests: answers
org.freedesktop.portal.Settings.Read for org.freedesktop.appearance
color-scheme (0 none, 1 prefer dark, 2 prefer light), as xdg-desktop-portal
does for a desktop, and lets the test change it: SetColorScheme(u) on
interface ru.tavivpn.test.Portal emits SettingChanged like a real change.

    portal_settings.py --color-scheme N [--ready-file PATH]
"""
import argparse
import sys

import dbus
import dbus.service

from session_bus_service import serve

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
NAMESPACE, KEY = "org.freedesktop.appearance", "color-scheme"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, PATH)
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != (NAMESPACE, KEY):
            raise dbus.DBusException("Requested setting not found",
                                     name="org.freedesktop.portal.Error.NotFound")
        # Read wraps the value in a second variant, as xdg-desktop-portal 1.16 does.
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {NAMESPACE: {KEY: dbus.UInt32(self.scheme)}}

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("ru.tavivpn.test.Portal", in_signature="u", out_signature="")
    def SetColorScheme(self, scheme):
        self.scheme = int(scheme)
        self.SettingChanged(NAMESPACE, KEY, dbus.UInt32(self.scheme))


def set_color_scheme(scheme):
    """Changes the running portal's scheme (for the test's side)."""
    bus = dbus.SessionBus()
    bus.get_object(BUS_NAME, PATH, introspect=False).SetColorScheme(
        dbus.UInt32(scheme), dbus_interface="ru.tavivpn.test.Portal")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    return serve(BUS_NAME, lambda bus: Portal(bus, args.color_scheme), args.ready_file)


if __name__ == "__main__":
    sys.exit(main())
