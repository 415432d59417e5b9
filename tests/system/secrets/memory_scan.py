#!/usr/bin/python3
"""memory_scan.py PID NEEDLE...: exits 1 (and says where) if the readable
memory of PID holds any needle, 2 if it could not be read."""

import re
import sys

LARGEST_REGION = 1 << 30
CHUNK = 16 << 20

pid, needles = sys.argv[1], [n.encode() for n in sys.argv[2:]]
found = False
readable = 0
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        fields = line.split()
        if not fields[1].startswith("r") or line.rstrip().endswith("[vvar]"):
            continue
        begin, end = (int(x, 16) for x in fields[0].split("-"))
        # Reservations of terabytes (a sanitizer's shadow and allocator
        # space) are sparse and not read.
        if end - begin > LARGEST_REGION:
            continue
        overlap = max(len(n) for n in needles)
        for start in range(begin, end, CHUNK):
            try:
                mem.seek(start)
                chunk = mem.read(min(CHUNK + overlap, end - start))
            except OSError:
                break
            readable += len(chunk)
            for needle in needles:
                at = chunk.find(needle)
                if at >= 0:
                    print(f"{needle.decode()[:8]}… at {start + at:#x} in {' '.join(fields[5:]) or '[anonymous]'}")
                    found = True
sys.exit(2 if readable == 0 else 1 if found else 0)
