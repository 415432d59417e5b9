#!/usr/bin/python3
"""Measures tavitunnel's socket under hostile local clients (root).

Usage: bench/service/hostile_clients.py PATH/TO/tavitunnel [SCENARIO,...]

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
import threading
import time

MIB = 1024 * 1024


def frame(message: dict) -> bytes:
    body = json.dumps(message).encode()
    return struct.pack(">I", len(body)) + body


def read_replies(sock: socket.socket, want_ids, timeout: float = 30.0) -> dict:
    """The replies with these ids, by id (those that came before the socket closed)."""
    sock.settimeout(timeout)
    buffered, found = b"", {}
    while len(found) < len(want_ids):
        while len(buffered) >= 4:
            size = struct.unpack(">I", buffered[:4])[0]
            if len(buffered) < 4 + size:
                break
            message = json.loads(buffered[4:4 + size])
            buffered = buffered[4 + size:]
            if message.get("id") in want_ids:
                found[message["id"]] = message
        if len(found) == len(want_ids):
            break
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        buffered += chunk
    return found


def read_reply(sock: socket.socket, want_id: int, timeout: float = 30.0):
    return read_replies(sock, [want_id], timeout).get(want_id)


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


def as_uids(first_uid: int, users: int, per_user: int, work, gid=None):
    """Forks one child per uid that opens `per_user` connections and runs
    work(sock) on each, then holds them until killed. With `gid`, every
    child has that group (gid 0: a member, as the service runs with
    --group root); else each its own."""
    children = []
    for n in range(users):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                group = first_uid + n if gid is None else gid
                os.setresgid(group, group, group)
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


class RssSampler:
    """The service's peak resident memory while a flood runs."""

    def __init__(self, service: Service):
        self.service, self.peak, self.running = service, 0.0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, self.service.rss_mib())
            except OSError:
                pass
            time.sleep(0.02)

    def stop(self) -> float:
        self.running = False
        self.thread.join()
        return self.peak


def send_in_background(data: bytes):
    """work() for as_uids: a connection the service does not read blocks its
    sender, so each connection sends from a thread of its own."""
    def send(sock):
        try:
            sock.sendall(data)
        except OSError:
            pass  # closed by the service
    return lambda sock: threading.Thread(target=send, args=(sock,), daemon=True).start()


def hello_during(service: Service, seconds: float = 3.0) -> str:
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        reply = service.request({"op": "hello"}, timeout=30)
        if not reply or "result" not in reply:
            return f"refused ({reply})"
        times.append((time.monotonic() - start) * 1000)
        time.sleep(0.05)
    times.sort()
    return f"median {times[len(times) // 2]:.1f} ms, worst {times[-1]:.1f} ms"


def flood(service: Service, title: str, start_flood, settle: float = 3.0):
    """Runs one flood: idle RSS, peak during, hello meanwhile, RSS 10 s after the clients go."""
    print(f"## {title}")
    # Idle after ordinary use: the code and the writer thread's stack that
    # every save and large request touches are resident from then on.
    warm = service.connect()
    for message in ({"op": "save", "configuration": configuration("w" * 1000)}, {"op": "loadAll"},
                    {"op": "status", "padding": "w" * 1_000_000}):
        service.request(message, sock=warm)
    warm.close()
    time.sleep(1)
    idle = service.rss_mib()
    sampler = RssSampler(service)
    children = start_flood()
    time.sleep(settle)
    hello = hello_during(service)
    end_children(children)
    time.sleep(10)
    peak = sampler.stop()
    after = service.rss_mib()
    alive = service.process.poll() is None
    print(f"RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB, 10 s after {after:.1f} MiB;"
          f" another user's hello {hello}; service {'alive' if alive else 'DEAD'}")


def deep_nesting(service: Service):
    print("## a save followed by a status request nested 100,000 arrays deep, in one write (4 tries)")
    answers = []
    for attempt in range(4):
        sock = service.connect()
        save = frame({"id": 1, "op": "save", "configuration": configuration("d" * 200_000)})
        body = b'{"id":2,"op":"status","padding":' + b"[" * 100_000 + b"]" * 100_000 + b"}"
        sock.sendall(save + struct.pack(">I", len(body)) + body)
        reply = read_replies(sock, [1, 0]).get(0)
        answers.append(json.dumps((reply or {}).get("error", {}).get("code")))
        sock.close()
    alive = service.process.poll() is None
    print(f"answers (error codes): {', '.join(answers)}; service {'alive' if alive else 'DEAD'};"
          f" hello {service.hello_seconds()}")


def padded_status(request_id: int, size: int) -> bytes:
    return frame({"id": request_id, "op": "status", "padding": "p" * size})


def saves_with_large_requests(service: Service):
    data = frame({"id": 1, "op": "save", "configuration": configuration("s" * 1000)}) + b"".join(
        padded_status(i, 1_000_000) for i in range(2, 8))
    flood(service, "32 connections of one member: a save and six 1 MiB requests each",
          lambda: as_uids(60100, 1, 32, send_in_background(data), gid=0))


def unread_replies(service: Service):
    for n in range(8):  # the store filled to its caps: loadAll answers about 1 MB
        reply = service.request({"op": "save", "configuration": configuration(str(n) * 120_000)})
        if not reply or "result" not in reply:
            raise SystemExit(f"filling the store failed: {reply}")
    asks = b"".join(frame({"id": i, "op": "loadAll"}) for i in range(1, 10))
    flood(service, "the store at its caps; 32 connections of one member send 9 loadAll each and never read",
          lambda: as_uids(60200, 1, 32, lambda sock: sock.sendall(asks), gid=0))


def partial_messages_of_many(service: Service):
    partial = struct.pack(">I", MIB) + b" " * (MIB - 1)
    flood(service, "8 members x 32 connections, each sending a 1 MiB message but its last byte",
          lambda: as_uids(60300, 8, 32, send_in_background(partial), gid=0))


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or os.geteuid() != 0:
        raise SystemExit(__doc__)
    chosen = sys.argv[2].split(",") if len(sys.argv) == 3 else None
    scenarios = (oversize_saves, header_flood, idle_flood, partial_messages, deep_nesting,
                 saves_with_large_requests, unread_replies, partial_messages_of_many)
    for scenario in scenarios:
        if chosen and scenario.__name__ not in chosen:
            continue
        service = Service(sys.argv[1])
        socket_path_for_children = service.socket_path
        os.chmod(service.directory, 0o755)
        try:
            scenario(service)
        finally:
            service.stop()
