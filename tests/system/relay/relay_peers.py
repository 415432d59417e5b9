#!/usr/bin/python3
"""Both ends of the relay test's own traffic.

  serve ADDRESS DIR   (server namespace) a TCP sink on ADDRESS:9009 that
                      writes the SHA-256 of each connection's bytes to
                      DIR/upload.sha256, and a UDP echo on ADDRESS:9010
  upload ADDRESS DIR  sends 32 MiB of random bytes to the sink and compares
  datagrams ADDRESS   sends datagrams of every size class and checks the echoes
  traffic             the provider's byte counters: "received sent"
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time


def serve(address, directory):
    sink = socket.create_server((address, 9009))
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind((address, 9010))

    def echo_forever():
        while True:
            data, sender = echo.recvfrom(65535)
            echo.sendto(data, sender)

    threading.Thread(target=echo_forever, daemon=True).start()
    with open(os.path.join(directory, "ready"), "w") as ready:  # our pid, for the one who stops us
        ready.write(str(os.getpid()))
    while True:
        connection, _ = sink.accept()
        digest = hashlib.sha256()
        while chunk := connection.recv(1 << 20):
            digest.update(chunk)
        with open(os.path.join(directory, "upload.sha256.tmp"), "w") as out:
            out.write(digest.hexdigest())
        os.rename(os.path.join(directory, "upload.sha256.tmp"), os.path.join(directory, "upload.sha256"))
        connection.close()


def upload(address, directory):
    data = os.urandom(32 * 1024 * 1024)
    with socket.create_connection((address, 9009), timeout=60) as connection:
        connection.sendall(data)
        connection.shutdown(socket.SHUT_WR)
        connection.recv(1)
    result = os.path.join(directory, "upload.sha256")
    for _ in range(100):
        if os.path.exists(result):
            break
        time.sleep(0.1)
    return open(result).read() == hashlib.sha256(data).hexdigest()


def datagrams(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(5)
    for size in [1, 2, 63, 64, 512, 1000, 1251, 1252] * 5:
        payload = os.urandom(size)
        sock.sendto(payload, (address, 9010))
        echoed, _ = sock.recvfrom(65535)
        if echoed != payload:
            return False
    return True


def request(sock, message):
    body = json.dumps(message).encode()
    sock.sendall(struct.pack(">I", len(body)) + body)
    while True:
        size = struct.unpack(">I", sock.recv(4, socket.MSG_WAITALL))[0]
        reply = json.loads(sock.recv(size, socket.MSG_WAITALL))
        if reply.get("id") == message["id"]:
            return reply["result"]


def traffic():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect("/run/tavivpn/tavitunnel.sock")
        identifier = request(sock, {"id": 1, "op": "status"})["identifier"]
        answer = request(sock, {"id": 2, "op": "message", "identifier": identifier,
                                "data": {"$bytes": base64.b64encode(b"traffic-v1").decode()}})
        snapshot = json.loads(base64.b64decode(answer["data"]["$bytes"]))
        print(snapshot["received"], snapshot["sent"])
    return True


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    ok = {"serve": serve, "upload": upload, "datagrams": datagrams, "traffic": traffic}[command](*arguments)
    sys.exit(0 if ok else 1)
