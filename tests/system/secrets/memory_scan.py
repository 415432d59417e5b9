#!/usr/bin/python3
"""memory_scan.py PID NEEDLE...: exits 1 (and says where) if the readable
memory of PID holds any needle, 2 if it could not be read."""

import re
import sys

pid, needles = sys.argv[1], [n.encode() for n in sys.argv[2:]]
found = False
readable = 0
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        fields = line.split()
        if not fields[1].startswith("r") or line.rstrip().endswith("[vvar]"):
            continue
        begin, end = (int(x, 16) for x in fields[0].split("-"))
        try:
            mem.seek(begin)
            region = mem.read(end - begin)
        except OSError:
            continue
        readable += len(region)
        for needle in needles:
            at = region.find(needle)
            if at >= 0:
                print(f"{needle.decode()[:8]}… at {begin + at:#x} in {' '.join(fields[5:]) or '[anonymous]'}")
                found = True
sys.exit(2 if readable == 0 else 1 if found else 0)
