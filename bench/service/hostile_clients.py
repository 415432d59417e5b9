#!/usr/bin/python3
"""Measures tavitunnel's socket under hostile local clients (root).

Usage: bench/service/hostile_clients.py PATH/TO/tavitunnel

The service runs in a network namespace of its own (unshare --net) with a
private socket and state directory, under `ulimit -n 1024`. Each scenario
prints what happened: sizes, times, the service's resident memory, and how
long a well-behaved client waited for its `hello` meanwhile.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024


def frame(message: dict) -> bytes:
    body = json.dumps(message).encode()
    return struct.pack(">I", len(body)) + body


def read_reply(sock: socket.socket, want_id: int, timeout: float = 30.0):
    sock.settimeout(timeout)
    buffered = b""
    while True:
        while len(buffered) >= 4:
            size = struct.unpack(">I", buffered[:4])[0]
            if len(buffered) < 4 + size:
                break
            message = json.loads(buffered[4:4 + size])
            buffered = buffered[4 + size:]
            if message.get("id") == want_id:
                return message
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        buffered += chunk


class Service:
    def __init__(self, binary: str):
        self.directory = tempfile.mkdtemp(prefix="tavi-hostile-")
        self.socket_path = os.path.join(self.directory, "tavitunnel.sock")
        self.log = open(os.path.join(self.directory, "stderr.log"), "wb")
        self.process = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", 'ulimit -n 1024 && exec "$@"', "sh", binary,
             "--socket", self.socket_path, "--state-dir", os.path.join(self.directory, "state"),
             "--group", "root"],
            stderr=self.log)
        deadline = time.time() + 10
        while not os.path.exists(self.socket_path):
            if time.time() > deadline or self.process.poll() is not None:
                raise SystemExit("tavitunnel did not start: see " + self.log.name)
            time.sleep(0.02)
        os.chmod(self.socket_path, 0o777)  # the flood comes from other uids too
        self.next_id = 1

    def pid(self) -> int:
        probe = self.connect()
        creds = probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        probe.close()
        return struct.unpack("3i", creds)[0]

    def rss_mib(self) -> float:
        with open(f"/proc/{self.pid()}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def connect(self) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.socket_path)
        return sock

    def request(self, message: dict, sock=None, timeout: float = 30.0):
        own = sock is None
        sock = sock or self.connect()
        message = dict(message, id=self.next_id)
        self.next_id += 1
        sock.sendall(frame(message))
        reply = read_reply(sock, message["id"], timeout)
        if own:
            sock.close()
        return reply

    def hello_seconds(self) -> str:
        start = time.monotonic()
        try:
            reply = self.request({"op": "hello"}, timeout=10)
        except OSError as error:
            return f"failed ({error.strerror})"
        if not reply or "result" not in reply:
            return f"refused ({reply})"
        return f"{(time.monotonic() - start) * 1000:.1f} ms"

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)
        self.log.close()
        subprocess.run(["rm", "-rf", self.directory])


def configuration(description: str) -> dict:
    return {"localizedDescription": description, "enabled": False,
            "protocol": {"providerBundleIdentifier": "ru.tavivpn.macos.TaviTunnel",
                         "serverAddress": "api.tavi.test", "providerConfiguration": {}}}


def oversize_saves(service: Service):
    print("## 150 saves with a 1 MB localizedDescription")
    refused, slowest, codes = 0, 0.0, set()
    for _ in range(150):
        start = time.monotonic()
        reply = service.request({"op": "save", "configuration": configuration("x" * 1_000_000)})
        slowest = max(slowest, time.monotonic() - start)
        if not reply or "error" in reply:
            refused += 1
            codes.add(json.dumps((reply or {}).get("error", {}).get("code")))
    state = os.path.join(service.directory, "state")
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(state) for f in fs)
    print(f"refused {refused} of 150 (error codes {', '.join(sorted(codes))}); slowest answer {slowest * 1000:.1f} ms;"
          f" state directory {size} bytes")
    reply = service.request({"op": "loadAll"})
    print(f"loadAll answered: {'result' in (reply or {})}; hello {service.hello_seconds()}")
    # Then as many saves of the largest accepted size as the store takes.
    stored, slowest = 0, 0.0
    for _ in range(12):
        start = time.monotonic()
        reply = service.request({"op": "save", "configuration": configuration("y" * 200_000)})
        slowest = max(slowest, time.monotonic() - start)
        stored += 1 if reply and "result" in reply else 0
    print(f"200 KB saves: {stored} of 12 stored, slowest answer {slowest * 1000:.1f} ms")
    # How long the service's one thread is busy with a save: a hello sent
    # right behind a 200 KB save (the store holding 800 KB) waits for it.
    saver, prober = service.connect(), service.connect()
    identifier = service.request({"op": "loadAll"})["result"]["configurations"][0]["identifier"]
    waits = []
    for _ in range(10):
        save = dict(op="save", id=service.next_id,
                    configuration=dict(configuration("z" * 200_000), identifier=identifier))
        hello = {"op": "hello", "id": service.next_id + 1}
        service.next_id += 2
        saver.sendall(frame(save))
        start = time.monotonic()
        prober.sendall(frame(hello))
        read_reply(prober, hello["id"])
        waits.append(time.monotonic() - start)
        read_reply(saver, save["id"])
    waits.sort()
    print(f"hello behind a save: median {waits[5] * 1000:.1f} ms, worst {waits[-1] * 1000:.1f} ms")


def as_uids(first_uid: int, users: int, per_user: int, work):
    """Forks one child per uid that opens `per_user` connections and runs
    work(sock) on each, then holds them until killed."""
    children = []
    for n in range(users):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                os.setresgid(first_uid + n, first_uid + n, first_uid + n)
                os.setresuid(first_uid + n, first_uid + n, first_uid + n)
                held = []
                for _ in range(per_user):
                    try:
                        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        sock.connect(socket_path_for_children)
                        work(sock)
                        held.append(sock)
                    except OSError:
                        pass
                os.write(write_end, b"x")
                signal.pause()
            finally:
                os._exit(0)
        os.close(write_end)
        os.read(read_end, 1)
        os.close(read_end)
        children.append(pid)
    return children


def end_children(children):
    for pid in children:
        os.kill(pid, signal.SIGKILL)
    for pid in children:
        os.waitpid(pid, 0)


def header_flood(service: Service):
    print("## 1000 connections sending only a 1 MiB length header (32 users)")
    before = service.rss_mib()
    children = as_uids(60000, 32, 32, lambda s: s.sendall(struct.pack(">I", MIB)))
    during = service.rss_mib()
    hello = service.hello_seconds()
    end_children(children)
    time.sleep(0.5)
    print(f"RSS {before:.1f} MiB before, {during:.1f} MiB during, {service.rss_mib():.1f} MiB after;"
          f" hello during the flood {hello}")


def idle_flood(service: Service):
    print("## 1100 idle connections (35 users)")
    children = as_uids(61000, 35, 32, lambda s: None)
    hello = service.hello_seconds()
    fds = len(os.listdir(f"/proc/{service.pid()}/fd"))
    end_children(children)
    with open(service.log.name, "rb") as log:
        accept_errors = log.read().count(b"accept")
    print(f"hello during the flood {hello}; service fds {fds}; accept errors logged {accept_errors}")


def partial_messages(service: Service):
    print("## a 2-byte header, and 10 of 1000 announced bytes, then silence")
    for label, data in (("2-byte header", b"\x00\x00"), ("10 of 1000 bytes", struct.pack(">I", 1000) + b'{"id":1,"o')):
        sock = service.connect()
        sock.sendall(data)
        start = time.monotonic()
        sock.settimeout(60)
        try:
            closed = sock.recv(1) == b""
        except socket.timeout:
            closed = False
        print(f"{label}: {'closed after %.1f s' % (time.monotonic() - start) if closed else 'held for 60 s'}")
        sock.close()


if __name__ == "__main__":
    if len(sys.argv) != 2 or os.geteuid() != 0:
        raise SystemExit(__doc__)
    for scenario in (oversize_saves, header_flood, idle_flood, partial_messages):
        service = Service(sys.argv[1])
        socket_path_for_children = service.socket_path
        os.chmod(service.directory, 0o755)
        try:
            scenario(service)
        finally:
            service.stop()
