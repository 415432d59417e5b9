"""Runs a test's own D-Bus service on the session bus: owns its bus name,
writes our pid to the ready file once the name is ours, and serves until
SIGTERM/SIGINT. Shared by this folder's stand-ins for desktop services."""
import os
import signal

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def serve(bus_name, make_object, ready_file=None, on_ready=None):
    """make_object(bus) builds the exported object(s); on_ready(bus), if
    given, runs once the name is ours; returns 0 when stopped."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    exported = make_object(bus)
    name = dbus.service.BusName(bus_name, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    if ready_file:  # whole or not at all: a reader may look at any moment
        tmp = ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{os.getpid()}\n")
        os.replace(tmp, ready_file)
    if on_ready:
        on_ready(bus)
    loop.run()
    del name, exported
    return 0
