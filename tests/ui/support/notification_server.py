#!/usr/bin/python3
"""A desktop notification server for the `ui` tests.

Owns org.freedesktop.Notifications on the session bus, as a desktop's
notification daemon does, and writes every Notify call as one JSON line
(app_name, summary, body, app_icon, hints) to LOG, so a test reads what the
user would have been shown.

    notification_server.py --log LOG [--ready-file PATH]

PATH gets our pid once the bus name is ours. Runs until SIGTERM/SIGINT.
"""
import argparse
import json
import sys

import dbus
import dbus.service

from session_bus_service import serve

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self._log = log
        self._next = 1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        entry = {"app_name": str(app_name), "summary": str(summary), "body": str(body), "app_icon": str(app_icon),
                 "hints": {str(k): str(v) for k, v in hints.items()}}
        with open(self._log, "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self._next += 1
        return dbus.UInt32(self._next - 1)

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tavi-test-notifications", "TaviVPN tests", "1", "1.2")

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    return serve(BUS_NAME, lambda bus: Server(bus, args.log), args.ready_file)


if __name__ == "__main__":
    sys.exit(main())
