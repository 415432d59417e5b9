#!/usr/bin/python3
"""The desktop's keyring prompter, for tests, on the private session bus.

gnome-keyring asks for a keyring password through gcr's system prompter
(bus name org.gnome.keyring.SystemPrompter, interface
org.gnome.keyring.internal.Prompter). Here nobody is at the screen, so this
prompter plays the user: with --answer it types the password from the
environment variable TAVI_TEST_KEYRING_PASSWORD into every password prompt
and accepts every confirmation; with --dismiss it cancels every prompt.
The password travels as gcr's "sx-aes-1" secret exchange wants it: DH over
the 1536-bit IKE group, HKDF-SHA256 to a 128-bit key, AES-128-CBC with
PKCS#7 padding (done by the openssl tool; Python has no AES of its own).

Each prompt shown is appended to --log as one line: its type, and "new" for
a prompt that chooses the password of a new keyring. The password itself
never reaches the log, the output or the command line.
"""
import argparse
import base64
import hashlib
import hmac
import os
import secrets
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROTOCOL = "sx-aes-1"
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
PROMPTER_PATH = "/org/gnome/keyring/Prompter"
PROMPTER_INTERFACE = "org.gnome.keyring.internal.Prompter"
CALLBACK_INTERFACE = "org.gnome.keyring.internal.Prompter.Callback"


def unsigned_bytes(n):
    # libgcrypt's GCRYMPI_FMT_USG: big-endian, no leading zero bytes.
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


class Exchange:
    """One side of gcr's secret exchange: the prompter's."""

    def __init__(self):
        self.private = secrets.randbits(1535) | 1
        self.public = unsigned_bytes(pow(2, self.private, PRIME))
        self.key = None

    def begin(self):
        return "[%s]\npublic=%s\n" % (PROTOCOL, base64.b64encode(self.public).decode())

    def receive(self, text):
        fields = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
        peer = int.from_bytes(base64.b64decode(fields["public"]), "big")
        shared = unsigned_bytes(pow(peer, self.private, PRIME))
        # HKDF-SHA256, no salt, no info, one block cut to 16 bytes.
        prk = hmac.new(b"\0" * 32, shared, hashlib.sha256).digest()
        self.key = hmac.new(prk, b"\x01", hashlib.sha256).digest()[:16]

    def send(self, secret=None):
        text = self.begin()
        if secret is not None:
            iv = secrets.token_bytes(16)
            sealed = subprocess.run(
                ["openssl", "enc", "-aes-128-cbc", "-K", self.key.hex(), "-iv", iv.hex()],
                input=secret.encode(), capture_output=True, check=True).stdout
            text += "secret=%s\niv=%s\n" % (base64.b64encode(sealed).decode(), base64.b64encode(iv).decode())
        return text


class Prompter(dbus.service.Object):
    def __init__(self, bus, answer, password, log):
        super().__init__(bus, PROMPTER_PATH)
        self.bus = bus
        self.answer = answer
        self.password = password
        self.log = log
        self.exchanges = {}

    def callback(self, sender, path):
        return dbus.Interface(self.bus.get_object(sender, path, introspect=False), CALLBACK_INTERFACE)

    def ready(self, sender, path, reply, exchange):
        self.callback(sender, path).PromptReady(
            reply, dbus.Dictionary({}, signature="sv"), exchange,
            reply_handler=lambda: None, error_handler=lambda e: None)

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="o", out_signature="", sender_keyword="sender")
    def BeginPrompting(self, path, sender=None):
        exchange = Exchange()
        self.exchanges[(sender, path)] = exchange
        GLib.idle_add(lambda: self.ready(sender, path, "", exchange.begin()) and False)

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="osa{sv}s", out_signature="", sender_keyword="sender")
    def PerformPrompt(self, path, kind, properties, received, sender=None):
        exchange = self.exchanges[(sender, path)]
        exchange.receive(str(received))
        with open(self.log, "a") as log:
            log.write(str(kind) + (" new" if properties.get("password-new") else "") + "\n")
        if not self.answer:
            reply, sent = "no", exchange.send()
        elif kind == "password":
            reply, sent = "yes", exchange.send(self.password)
        else:
            reply, sent = "yes", exchange.send()
        GLib.idle_add(lambda: self.ready(sender, path, reply, sent) and False)

    @dbus.service.method(PROMPTER_INTERFACE, in_signature="o", out_signature="", sender_keyword="sender")
    def StopPrompting(self, path, sender=None):
        if self.exchanges.pop((sender, path), None) is not None:
            self.callback(sender, path).PromptDone(reply_handler=lambda: None, error_handler=lambda e: None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--answer", action="store_true")
    mode.add_argument("--dismiss", action="store_true")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    prompter = Prompter(bus, args.answer, os.environ.get("TAVI_TEST_KEYRING_PASSWORD", ""), args.log)
    # Held until this process ends; the test waits for the name to appear.
    name = dbus.service.BusName("org.gnome.keyring.SystemPrompter", bus, do_not_queue=True)
    GLib.MainLoop().run()
    del prompter, name


if __name__ == "__main__":
    sys.exit(main())
