"""Runs a test's own D-Bus service on the session bus: owns its bus name,
writes our pid to the ready file once the name is ours, and serves until
SIGTERM/SIGINT. Shared by this folder's stand-ins for desktop services."""
import os
import signal

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def serve(bus_name, make_object, ready_file=None):
    """make_object(bus) builds the exported object(s); returns 0 when stopped."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    exported = make_object(bus)
    name = dbus.service.BusName(bus_name, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    if ready_file:
        with open(ready_file, "w") as f:
            f.write(str(os.getpid()))
    loop.run()
    del name, exported
    return 0
