"""bench/app's report: RESULTS.md from measure.py's records.

    report.py --records RECORDS --out FILE|- [--seconds S --settle S --started ... --load ...
              --revision ... --qt ... --mesa ... --cpus N] [--before RECORDS]

With --before (the records of an earlier run), each figure is shown as
"before → now".
"""
import argparse
import json
import statistics
import sys

STATES = [
    ("tray only (--tray)", False),
    ("window closed", False),
    ("window open", False),
    ("tray only (--tray)", True),
    ("window closed", True),
    ("window open", True),
]
RENDERERS = ["software", "llvmpipe"]
MB = 1024  # smaps_rollup gives kB; figures are MiB

GOAL_IDLE_PSS_MB = 40
GOAL_IDLE_WAKEUPS = 1.0
GOAL_OPEN_PSS_MB = 80
GOAL_FIRST_FRAME_MS = 1000


def state_record(records, state, connected, renderer):
    for r in records:
        if r["kind"] == "state" and r["state"] == state and r["connected"] == connected and r["renderer"] == renderer:
            return r
    return None


def label(state, connected):
    where = {"tray only (--tray)": "tray only, started with `--tray`",
             "window closed": "tray only, after the window was open",
             "window open": "window open"}[state]
    return f"{where}, {'connected' if connected else 'not connected'}"


def fmt(value, digits=1):
    return "—" if value is None else f"{value:.{digits}f}"


def pair(now, before, digits=1):
    if before is None:
        return fmt(now, digits)
    return f"{fmt(before, digits)} → {fmt(now, digits)}"


def value(record, key, scale=1):
    return None if record is None else record[key] / scale


def startup(records, renderer, kind, pred=lambda r: True):
    if kind == "start":
        vals = [r["start_to_frame_ms"] for r in records if r["kind"] == "start" and r["renderer"] == renderer]
    else:
        vals = [r["launch_to_frame_ms"] for r in records if r["kind"] == kind and r["renderer"] == renderer
                and pred(r)]
    return vals


def summary(vals):
    if not vals:
        return "—"
    if len(vals) == 1:
        return f"{vals[0]}"
    return f"{statistics.median(vals):.0f} ({min(vals)}–{max(vals)})"


def goals(records):
    lines = []
    for renderer in RENDERERS:
        idle = [(s, c, state_record(records, s, c, renderer)) for s, c in STATES if s != "window open"]
        idle = [(s, c, r) for s, c, r in idle if r]
        if not idle:
            continue
        for s_, c, r in idle:
            pss, rss = r["pss_kb"] / MB, r["rss_kb"] / MB
            verdict = "holds" if pss <= GOAL_IDLE_PSS_MB else "does not hold"
            lines.append(f"- {renderer}, {label(s_, c)}: PSS ≤ {GOAL_IDLE_PSS_MB} MiB {verdict} "
                         f"(PSS {pss:.1f}, RSS {rss:.1f} MiB)")
        for connected in (False, True):
            rows = [r for _, c, r in idle if c == connected]
            if not rows:
                continue
            most = max(r["wakeups_per_s"] for r in rows)
            verdict = "holds" if most <= GOAL_IDLE_WAKEUPS else "does not hold"
            why = (" (the tunnel's traffic is sampled once a second while connected, a request and its answer)"
                   if connected else "")
            lines.append(f"- {renderer}, tray only, {'connected' if connected else 'not connected'}: "
                         f"≤ {GOAL_IDLE_WAKEUPS:g} wakeup per second {verdict} (most {most:.2f}/s){why}")
        opened = [state_record(records, "window open", c, renderer) for c in (False, True)]
        opened = [r for r in opened if r]
        if opened and renderer == "llvmpipe":
            pss = max(r["pss_kb"] for r in opened) / MB
            rss = max(r["rss_kb"] for r in opened) / MB
            verdict = "holds" if pss <= GOAL_OPEN_PSS_MB else "does not hold"
            lines.append(f"- llvmpipe, window open: PSS ≤ {GOAL_OPEN_PSS_MB} MiB {verdict} "
                         f"(largest PSS {pss:.1f}, RSS {rss:.1f} MiB)")
        starts = startup(records, renderer, "start")
        if starts:
            lines.append(f"- {renderer}: first frame within {GOAL_FIRST_FRAME_MS} ms of start: "
                         f"{'holds' if max(starts) <= GOAL_FIRST_FRAME_MS else 'does not hold'} "
                         f"(slowest of {len(starts)}: {max(starts)} ms)")
    return lines


def write(opts):
    with open(opts.records) as f:
        records = json.load(f)
    before = []
    if opts.before:
        with open(opts.before) as f:
            before = json.load(f)
    renderers = [r for r in RENDERERS if any(x["renderer"] == r for x in records)]

    out = ["# tavivpn at rest: memory, CPU and wakeups (`bench/app/run`)", ""]
    out.append(f"Run of {opts.started}, revision {opts.revision}, {opts.cpus} CPUs, load average "
               f"{opts.load} (start / end); Qt {opts.qt}, Mesa {opts.mesa}. Each state was measured for "
               f"{opts.seconds:g} s after {opts.settle:g} s to settle; memory is read at the end of the "
               "interval. How the bench works: `bench/README.md`.")
    if before:
        out += ["", "Figures are *before → now*: before, the same bench on the application as it was "
                "(records given with `--before`)."]
    out.append("")
    columns = [("PSS", "pss_kb", MB, 1), ("RSS", "rss_kb", MB, 1), ("private", "private_kb", MB, 1),
               ("anonymous", "anonymous_kb", MB, 1), ("CPU %", "cpu_percent", 1, 2),
               ("wakeups/s", "wakeups_per_s", 1, 2)]
    for renderer in renderers:
        out += [f"**{renderer}** (memory in MiB)", "",
                "| state | " + " | ".join(c[0] for c in columns) + " |", "|---" * (1 + len(columns)) + "|"]
        for state, connected in STATES:
            now = state_record(records, state, connected, renderer)
            was = state_record(before, state, connected, renderer) if before else None
            cells = [pair(value(now, key, scale), value(was, key, scale), digits) for _, key, scale, digits in columns]
            out.append(f"| {label(state, connected)} | " + " | ".join(cells) + " |")
        out.append("")
    out += ["PSS counts a page shared with other processes in part: it is lower while other Qt programs run "
            "beside (they share the Qt and driver libraries) than when none does, so runs made while the "
            "machine ran other Qt programs are not comparable by PSS; RSS counts every page in full, as if "
            "nothing shared them, and compares across runs. Anonymous memory (heap, graphics "
            "buffers) is the application's own whatever runs beside it. The goals are checked against PSS."]
    out += ["", "Opening, in milliseconds to the first drawn frame (median, range):", "",
            "| | " + " | ".join(renderers) + " |", "|---" * (1 + len(renderers)) + "|"]
    rows = [
        ("start of `tavivpn` to its window's first frame", "start", lambda r: True),
        ("first opening of the window of `tavivpn --tray` (a second launch)", "open",
         lambda r: r.get("first") and not r.get("connected")),
        ("opening it again after it was closed", "open", lambda r: not r.get("first")),
        ("tray panel, first opening (a click on the tray item)", "panel", lambda r: r.get("first")),
        ("tray panel, opening it again", "panel", lambda r: not r.get("first")),
    ]
    for title, kind, pred in rows:
        cells = []
        for renderer in renderers:
            now = summary(startup(records, renderer, kind, pred))
            if before:
                now = f"{summary(startup(before, renderer, kind, pred))} → {now}"
            cells.append(now)
        out.append(f"| {title} | " + " | ".join(cells) + " |")

    out += ["", "Threads that woke most, per state (now):", ""]
    for renderer in renderers:
        for state, connected in STATES:
            r = state_record(records, state, connected, renderer)
            if r:
                out.append(f"- {renderer}, {label(state, connected)}: {r['threads']} threads; "
                           + ", ".join(r["busiest"]) if r["busiest"] else
                           f"- {renderer}, {label(state, connected)}: {r['threads']} threads; none woke")

    out += ["", "Goals (tray only and idle: PSS ≤ 40 MiB and ≤ 1 wakeup per second; window open: PSS ≤ 80 MiB "
            "with llvmpipe; first frame within 1 s of start):", ""]
    out += goals(records)
    if opts.notes:
        with open(opts.notes) as f:
            out += ["", f.read().rstrip()]
    text = "\n".join(out) + "\n"
    if opts.out == "-":
        sys.stdout.write(text)
    else:
        with open(opts.out, "w") as f:
            f.write(text)
        sys.stdout.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--records", required=True)
    p.add_argument("--before")
    p.add_argument("--notes", help="a Markdown file appended to the report")
    p.add_argument("--out", default="-")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--settle", type=float, default=10)
    p.add_argument("--started", default="?")
    p.add_argument("--load", default="?")
    p.add_argument("--revision", default="?")
    p.add_argument("--qt", default="?")
    p.add_argument("--mesa", default="?")
    p.add_argument("--cpus", default="?")
    write(p.parse_args())


if __name__ == "__main__":
    main()
