#!/usr/bin/env python3
"""The figures of bench/tunnel/run: one line per iperf3 run, the profile
table, and the report (RESULTS.md, its summary on the terminal).

  report.py record IPERF_JSON SYSTEM DIRECTION RUN CLIENT_TICKS SERVER_TICKS CLK_TCK RSS_SAMPLES
      one run as a tab-separated record line (printed)
  report.py rate IPERF_JSON
      the receiver's rate of one run, for the log
  report.py profile PERF_UP PERF_DOWN [--stacks STACKS_UP STACKS_DOWN] [--previous RESULTS_MD]
      `perf report --stdio` of the two profiled runs as the Markdown section;
      with their `perf script` call stacks, where the copies are made; with
      the report this run replaces, its shares beside the new ones
  report.py write --records F --meta F --out FILE|- ...
      the report (see write_options for the facts the driver passes on)

Records (records.tsv), one per run: system, direction, run, Mbit/s, bytes,
CPU s client, CPU s server, peak RSS kB client, peak RSS kB server,
retransmits, the sender's congestion control; a failed run has "fail" as its
rate. Meta lines (meta.tsv): idle_rss/hwm SYSTEM CLIENT_KB SERVER_KB,
load_start/load_end LOADAVG, round_load RUN LOAD.
"""
import argparse
import json
import os
import platform
import re
import statistics
import sys
from dataclasses import dataclass

NAMES = {"veth": "veth (no tunnel)", "tavi": "**TaviVPN** (tavitunnel ↔ devserver)",
         "openconnect": "openconnect ↔ ocserv", "wireguard": "wireguard-go ↔ wireguard-go"}
ORDER = ("tavi", "openconnect", "wireguard", "veth")
DIRECTIONS = ("up", "down")
# The earlier hand measurement: Mbit/s up, down; CPU s/GB up, down.
HAND = {"tavi": (746, 988, 11.1, 10.3), "openconnect": (370, 322, 28.9, 32.8),
        "wireguard": (222, 205, 50.9, 55.1), "veth": (6999, 6871, None, None)}
# Goals against openconnect: at least this many times its throughput, at
# most this share of its CPU per GB.
SPEED_GOAL, CPU_GOAL = 3, 0.2
TABLE_HEADER = ("| system | up Mbit/s median (range) | down Mbit/s median (range) | CPU s/GB up: client + server "
                "| CPU s/GB down: client + server | RSS MiB idle / load: client + server |")


# --- One run ---------------------------------------------------------------

def record_line(iperf_json, system, direction, run, client_ticks, server_ticks, clk, rss_samples):
    """One run as a record: iperf3's receiver figures, the CPU ticks of the
    tunnel's processes turned into seconds, the peaks of the RSS samples
    ("CLIENT_KB SERVER_KB" lines; the file may be missing)."""
    with open(iperf_json) as f:
        end = json.load(f)["end"]
    received, sent = end["sum_received"], end["sum_sent"]
    cpu_client, cpu_server = int(client_ticks) / int(clk), int(server_ticks) / int(clk)
    peak_client = peak_server = 0
    if os.path.exists(rss_samples):
        with open(rss_samples) as f:
            for line in f:
                p = line.split()
                if len(p) == 2:
                    peak_client, peak_server = max(peak_client, int(p[0])), max(peak_server, int(p[1]))
    return "\t".join(str(x) for x in (
        system, direction, run, f"{received['bits_per_second'] / 1e6:.1f}", received["bytes"],
        f"{cpu_client:.2f}", f"{cpu_server:.2f}", peak_client, peak_server,
        sent.get("retransmits", 0), end.get("sender_tcp_congestion", "?")))


def received_rate(iperf_json):
    try:
        with open(iperf_json) as f:
            return "%.1f Mbit/s" % (json.load(f)["end"]["sum_received"]["bits_per_second"] / 1e6)
    except Exception as e:  # the log line says why, the bench goes on
        return f"iperf3 failed: {e}"


# --- Where the time goes ---------------------------------------------------

BUCKETS = ["TLS encryption (libcrypto)", "TLS records (libssl)", "copies in user space (libc memcpy/memmove)",
           "our own code", "other user space (libc, libstdc++, allocator)", "kernel: copies to and from user space",
           "kernel: the TUN device", "kernel: the rest (TCP/IP, veth, system calls, scheduling)"]
KERNEL_COPIES = re.compile(r"^(_copy_from_iter|_copy_to_iter|copy_user\w*|rep_movs_alternative|__check_object_size|"
                           r"__virt_addr_valid|check_heap_object|simple_copy_to_iter|skb_copy_datagram_iter|"
                           r"__skb_datagram_iter|csum_partial_copy\w*)$")
PROFILED = ("tavitunnel", "devserver")
PERF_LINE = re.compile(r"\s*([0-9.]+)%\s+(\S+)\s+(\S+)\s+\[[.k]\]\s+(.+?)\s*$")


def bucket(dso, sym):
    """The index in BUCKETS of a sample in DSO at symbol SYM."""
    if "libcrypto" in dso:
        return 0
    if "libssl" in dso:
        return 1
    if dso.startswith("[kernel"):
        if KERNEL_COPIES.match(sym):
            return 5
        if sym.startswith("tun_"):
            return 6
        return 7
    if dso.startswith("libc") and re.search(r"mem(move|cpy)", sym):
        return 2
    if dso in PROFILED:
        return 3
    return 4


def profile_shares(perf_lines):
    """Per profiled process: the share of its samples in each bucket (%) and
    its six hottest symbols as (symbol, %)."""
    per = {comm: [0.0] * len(BUCKETS) for comm in PROFILED}
    syms = {comm: {} for comm in PROFILED}
    for line in perf_lines:
        m = PERF_LINE.match(line)
        if not m or m.group(2) not in per:
            continue
        pct, comm, dso, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4)
        per[comm][bucket(dso, sym)] += pct
        syms[comm][sym] = syms[comm].get(sym, 0) + pct
    shares = {}
    for comm in PROFILED:
        total = sum(per[comm]) or 1
        top = sorted(syms[comm].items(), key=lambda kv: -kv[1])[:6]
        shares[comm] = ([100 * x / total for x in per[comm]], [(s, 100 * v / total) for s, v in top])
    return shares


COLUMNS = ("client, up", "server, up", "client, down", "server, down")

# `perf script -F comm,tid,period,ip,sym,dso`: a sample's first line names its
# process; each frame after it, leaf first, is "address symbol (dso)".
STACK_FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")
USER_COPY = re.compile(r"^(__)?mem(move|cpy)")
# Frames that only pass a copy on to the code that asked for it: the C++
# library and Asio's thin socket and descriptor wrappers.
# libc's system call wrappers (perf may list them as inlined into their caller).
PASS_ON = re.compile(r"^(std::|__gnu_cxx::|boost::asio::detail::(socket|descriptor)_ops::|operator |\[unknown\]|"
                     r"__\w+$|(read|write|readv|writev|send|recv|sendmsg|recvmsg)(@plt)?$)")


def with_inlined_dsos(frames):
    """An inlined frame is listed as "(inlined)" before the frame it was
    inlined into; it gets that frame's dso."""
    dso = "?"
    out = []
    for sym, frame_dso in reversed(frames):
        if frame_dso != "inlined":
            dso = frame_dso
        out.append((sym, dso))
    return out[::-1]


def perf_samples(lines):
    """(process, frames leaf first as (symbol, dso)) for each sample of `perf script`."""
    comm, frames = None, []
    for line in lines:
        if not line.strip() or not line[0].isspace():
            if comm is not None:
                yield comm, with_inlined_dsos(frames)
            comm, frames = (line.split()[0] if line.strip() else None), []
        elif comm is not None:
            m = STACK_FRAME.match(line.rstrip("\n"))
            if m:
                frames.append((m.group(1), m.group(2)))
    if comm is not None:
        yield comm, with_inlined_dsos(frames)


def short_name(symbol):
    """A function's name without its parameters and template arguments."""
    depth, out = 0, []
    for ch in symbol.replace("(anonymous namespace)::", ""):
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).strip()


def copy_kind(frames):
    """"user" (libc's memcpy/memmove), "kernel" (a system call's copy to or
    from user space) or None, for a sample's frames."""
    if not frames:
        return None
    sym, dso = frames[0]
    if dso.startswith("[kernel"):
        return "kernel" if KERNEL_COPIES.match(sym) else None
    return "user" if USER_COPY.match(sym) else None


def copy_origin(frames):
    """The function that asked for a copy: its first caller outside the
    kernel, libc and the helpers that only pass it on."""
    for sym, dso in frames[1:]:
        if dso.startswith("[kernel") or "libc.so" in dso or USER_COPY.match(sym) or PASS_ON.match(sym):
            continue
        return short_name(sym)
    return "?"


def copy_origins(stack_lines):
    """Per profiled process: the share of its samples (%) spent in copies, by
    (kind, origin)."""
    counts = {comm: {} for comm in PROFILED}
    totals = dict.fromkeys(PROFILED, 0)
    for comm, frames in perf_samples(stack_lines):
        if comm not in counts:
            continue
        totals[comm] += 1
        kind = copy_kind(frames)
        if kind:
            key = (kind, copy_origin(frames))
            counts[comm][key] = counts[comm].get(key, 0) + 1
    return {comm: {key: 100 * n / (totals[comm] or 1) for key, n in counts[comm].items()} for comm in PROFILED}


def previous_profile(report_lines_):
    """From a report's lines: (its date and revision, {bucket: its four shares})
    of its profile table, or None when it has none."""
    source, shares = None, {}
    for line in report_lines_:
        m = re.match(r"- Date: (.+?); source revision (\S+)", line)
        if m:
            source = f"{m.group(1)}, revision {m.group(2)}"
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[0] in BUCKETS:
            try:
                shares[cells[0]] = [float(c.rstrip(" %")) for c in cells[1:]]
            except ValueError:
                pass
    return (source or "?", shares) if len(shares) == len(BUCKETS) else None


def profile_section(perf_up_lines, perf_down_lines, stacks=None, previous=None):
    cols, tops = [], []
    for lines in (perf_up_lines, perf_down_lines):
        shares = profile_shares(lines)
        for comm in PROFILED:
            cols.append(shares[comm][0])
            tops.append(", ".join(f"`{s}` {v:.0f} %" for s, v in shares[comm][1]))
    intro = "Shares of each process's samples"
    if previous:
        intro += f" (in brackets: the report this one replaced, {previous[0]})"
    out = ["## Where the time goes", "",
           "One more run each way under `perf record -F 999 --call-graph dwarf,16384` on both tunnel processes "
           "(not counted above). "
           f"{intro}:", "",
           "| | client (tavitunnel), up | server (devserver), up | client, down | server, down |",
           "|---|---|---|---|---|"]
    for i, name in enumerate(BUCKETS):
        cells = [f"{c[i]:.1f} %" for c in cols]
        if previous:
            cells = [f"{cell} ({was:.1f} %)" for cell, was in zip(cells, previous[1][name])]
        out.append(f"| {name} | " + " | ".join(cells) + " |")
    out += ["", "Hottest symbols:", ""]
    for label, top in zip(COLUMNS, tops):
        out.append(f"- {label}: {top}")
    if stacks:
        out += ["", "Where the copies are made (the same runs' call stacks, unwound with DWARF): each place's share "
                "of its process's samples, by the function that asked for the copy; user = libc's memcpy/memmove, "
                "kernel = a system call's copy to or from user space; places under 0.3 % left out:", ""]
        for label, lines in zip(COLUMNS[::2], stacks):
            origins = copy_origins(lines)
            for comm, column in zip(PROFILED, (label, label.replace("client", "server"))):
                ranked = sorted(origins[comm].items(), key=lambda kv: (-kv[1], kv[0]))
                places = [f"{kind} `{name}` {v:.1f} %" for (kind, name), v in ranked if v >= 0.3]
                total = sum(origins[comm].values())
                out.append(f"- {column}: {total:.1f} % in all; " + (", ".join(places) or "none above 0.3 %"))
    return out


# --- The report ------------------------------------------------------------

@dataclass
class Machine:
    cpus: int
    cpu_model: str
    kernel: str
    default_congestion_control: str


def this_machine():
    cpu_model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        default_cc = f.read().strip()
    return Machine(len(os.sched_getaffinity(0)), cpu_model, platform.release(), default_cc)


@dataclass
class Setup:
    """What the driver knows about the run and the peers."""
    runs: str
    seconds: str
    started: str
    revision: str
    link_features: str = ""
    openconnect_cipher: str = ""
    openconnect_mtu: str = ""
    outer_congestion_control: str = ""
    tavi_built: str = ""
    iperf_version: str = ""
    ocserv_version: str = ""
    openconnect_version: str = ""
    wireguard_go_version: str = ""


def median(xs):
    return statistics.median(xs) if xs else None


def mib(kb):
    return f"{kb / 1024:.1f}"


class Figures:
    """The statistics over the records and meta lines of one bench run."""

    def __init__(self, rows, info):
        self.rows = rows
        self.order = [s for s in ORDER if any(r[0] == s for r in rows)]
        self.idle = {i[1]: (int(i[2]), int(i[3])) for i in info if i[0] == "idle_rss"}
        self.hwm = {i[1]: (int(i[2]), int(i[3])) for i in info if i[0] == "hwm"}
        self.load = {i[0]: i[1] for i in info if i[0].startswith("load")}
        self.round_load = [i[2] for i in info if i[0] == "round_load"]
        self.rates = {s: {d: self._rate(s, d) for d in DIRECTIONS} for s in self.order}
        self.cpus = {s: {d: self._cpu(s, d) for d in DIRECTIONS} for s in self.order}

    def good(self, system, direction):
        return [r for r in self.rows if r[0] == system and r[1] == direction and r[3] != "fail"]

    def _rate(self, system, direction):
        """(median Mbit/s or None, its text: median and range)"""
        xs = [float(r[3]) for r in self.good(system, direction)]
        if not xs:
            return None, "failed"
        m = median(xs)
        spread = f" ({min(xs):.0f}–{max(xs):.0f})" if len(xs) > 1 else ""
        return m, f"{m:.0f}{spread}"

    def _cpu(self, system, direction):
        """(median CPU s/GB of client and server or None, its text with the
        medians of each side's share)"""
        rs = self.good(system, direction)
        if system == "veth" or not rs:
            return None, "—"
        total = [(float(r[5]) + float(r[6])) / (int(r[4]) / 1e9) for r in rs]
        client = median([float(r[5]) / (int(r[4]) / 1e9) for r in rs])
        server = median([float(r[6]) / (int(r[4]) / 1e9) for r in rs])
        return median(total), f"{median(total):.1f} ({client:.1f} + {server:.1f})"

    def rss(self, system):
        """Idle / peak RSS of client and server, MiB."""
        if system == "veth" or system not in self.idle:
            return "—"
        rs = [r for r in self.rows if r[0] == system and r[3] != "fail"]
        peak_client = max([int(r[7]) for r in rs], default=0)
        peak_server = max([int(r[8]) for r in rs], default=0)
        idle_client, idle_server = self.idle[system]
        return f"{mib(idle_client)} + {mib(idle_server)} / {mib(peak_client)} + {mib(peak_server)}"

    def ratio(self, a, b, value, direction):
        """a's figure over b's, None when either is missing or zero."""
        x, y = value(a, direction), value(b, direction)
        return (x / y) if x and y else None

    def speed(self, system, direction):
        return self.rates[system][direction][0] if system in self.rates else None

    def cpu(self, system, direction):
        return self.cpus[system][direction][0] if system in self.cpus else None


def report_lines(rows, info, setup, machine, profile=()):
    """RESULTS.md, line by line."""
    fig = Figures(rows, info)
    res, cpus, order = fig.rates, fig.cpus, fig.order
    L = ["# Tunnel throughput: TaviVPN against other VPNs", "",
         "Made by `bench/tunnel/run` (as root); this file is its output of the last full run.", "",
         f"- Date: {setup.started}; source revision {setup.revision} (with the work tree's changes of that moment)",
         f"- Machine: {machine.cpus} CPUs (nproc), {machine.cpu_model}; kernel {machine.kernel}",
         f"- Load average at the start {fig.load.get('load_start', '?')}, at the end {fig.load.get('load_end', '?')}: "
         "the machine is shared with other agents' builds and tests, which take CPU from the runs "
         "at random moments; compare systems within this run, not across runs. "
         f"1-minute load average at the start of each round: {', '.join(fig.round_load) or '?'}.",
         f"- Link: two network namespaces joined by a veth pair, MTU 1280, offloads off ({setup.link_features.strip()}); "
         "cubic for every TCP connection (iperf3 -C cubic inside the tunnels; the link's routes carry `congctl cubic` "
         f"for the tunnels' own connections, as the machine's default is {machine.default_congestion_control}: "
         f"{setup.outer_congestion_control or 'none seen'}).",
         f"- Each figure: {setup.runs} run(s) of `iperf3 -t {setup.seconds} -C cubic -P 1` per direction, one TCP stream, "
         "systems interleaved (run 1 of every system, then run 2, …); up = client → server, "
         "down = `iperf3 -R`. Rates are the receiver's.",
         "", TABLE_HEADER, "|---|---|---|---|---|---|"]
    for s in order:
        L.append(f"| {NAMES[s]} | {res[s]['up'][1]} | {res[s]['down'][1]} | {cpus[s]['up'][1]} | "
                 f"{cpus[s]['down'][1]} | {fig.rss(s)} |")
    L.append("")

    def ratio_text(other, d):
        r = fig.ratio("tavi", other, fig.speed, d)
        return "—" if r is None else f"{r:.2f}"

    L += ["Ratios of the medians:", "", "| | up | down |", "|---|---|---|"]
    for other, label in (("openconnect", "ours / openconnect"), ("wireguard", "ours / wireguard-go"),
                         ("veth", "ours / veth")):
        if "tavi" in res and other in res:
            L.append(f"| {label} | {ratio_text(other, 'up')} | {ratio_text(other, 'down')} |")
    L.append("")

    if "tavi" in res and "openconnect" in res:
        L += ["Goals, in this run:", ""]
        for d in DIRECTIONS:
            r, c = fig.ratio("tavi", "openconnect", fig.speed, d), fig.ratio("tavi", "openconnect", fig.cpu, d)
            line = f"- {d}: "
            line += ("throughput —" if r is None else
                     f"{r:.2f} × openconnect's throughput ({'holds' if r >= SPEED_GOAL else 'misses'} ≥ 3 ×)")
            line += ("; CPU per GB —" if c is None else
                     f"; {c:.2f} of its CPU per GB ({'holds' if c <= CPU_GOAL else 'misses'} ≤ ⅕)")
            if "veth" in res:
                v = fig.ratio("tavi", "veth", fig.speed, d)
                if v is not None:
                    line += f"; {v:.2f} of the veth baseline (the aim is 0.5)"
            L.append(line + ".")
        L.append("")

    def f0(v):
        return "—" if v is None else f"{v:.0f}"

    def f1(v):
        return "—" if v is None else f"{v:.1f}"

    L += ["Against the earlier hand measurement (medians; Mbit/s up / down, CPU s/GB client + server up / down):", "",
          "| system | hand: up / down | this run: up / down | hand: CPU up / down | this run: CPU up / down |",
          "|---|---|---|---|---|"]
    for s in order:
        h = HAND[s]
        L.append(f"| {NAMES[s]} | {h[0]} / {h[1]} | {f0(res[s]['up'][0])} / {f0(res[s]['down'][0])} | "
                 f"{f1(h[2])} / {f1(h[3])} | {f1(cpus[s]['up'][0])} / {f1(cpus[s]['down'][0])} |")
    L += ["", "How the columns are made:", "",
          "- CPU s/GB: utime + stime from `/proc/PID/stat` of the tunnel's processes, read before and after "
          "each run, divided by the bytes iperf3 received (GB = 10⁹ bytes); median over the runs, with the "
          "medians of the client's and the server's shares. Client: tavitunnel / openconnect / wireguard-go; server: "
          "devserver / ocserv with all its processes (main, sec-mod, the session's worker) / wireguard-go. Kernel "
          "work done outside those processes (softirq, the other end's TCP) is not counted.",
          "- RSS: VmRSS of the same processes (ocserv summed over its processes) when connected and idle, "
          "before the first run / the highest value sampled every 0.5 s during the runs."]
    vh = "; ".join(f"{NAMES[s]} {mib(fig.hwm[s][0])} + {mib(fig.hwm[s][1])}" for s in order if s in fig.hwm)
    if vh:
        L.append(f"- VmHWM at the end (MiB, client + server): {vh}.")
    L += ["", "Set-up of the peers:", "",
          f"- TaviVPN: the build's `tavitunnel` (built {setup.tavi_built}; TUN MTU 1280 from the welcome) and "
          "`devserver`, signed in through `tavictl login` with the code from the server's outbox, "
          "`tavictl connect --server auto`; TLS 1.3 with OpenSSL's default choices on both ends and the private CA "
          "trusted (no check turned off); iperf3 to 198.18.0.80 in the server namespace.",
          f"- openconnect {setup.openconnect_version} ↔ ocserv {setup.ocserv_version}: TCP/TLS only (no `udp-port`, "
          "`--no-dtls`), TLS 1.3 only (`tls-priorities` …`-VERS-ALL:+VERS-TLS1.3`), MTU 1280 (`mtu = 1280`, "
          "`--mtu 1280 --base-mtu 1280`; ocserv takes the TLS and CSTP overhead off, so the tunnel devices "
          f"get {setup.openconnect_mtu or '?'} client/server), password from a local file (`plain[passwd=…]`), "
          "server certificate from a CA made for the run, other settings "
          f"as shipped; negotiated: {setup.openconnect_cipher or 'not logged'}.",
          f"- wireguard-go {setup.wireguard_go_version} on both ends (userspace), keys and peers set with `wg`; "
          "inner MTU 1220 so that a full packet fits the 1280-byte link (20 IP + 8 UDP + 32 WireGuard).",
          f"- {setup.iperf_version}; one `iperf3 -s` in the server namespace for all systems."]
    fails = [r for r in rows if r[3] == "fail"]
    if fails:
        L += ["", "Failed runs: " + ", ".join(f"{r[0]} {r[1]} #{r[2]}" for r in fails) + "."]
    L += ["", "Every run (Mbit/s, bytes, CPU s client / server, peak RSS kB client / server, retransmits, "
          "sender's congestion control):", "", "```"]
    L += [" ".join(r) for r in rows]
    L.append("```")
    if profile:
        L.append("")
        L.extend(profile)
    return L


def summary_lines(report):
    """What the terminal shows: the main table, the ratios, the goals and the
    hand measurement, up to how the columns are made."""
    start = report.index(TABLE_HEADER)
    end = next((i for i in range(start, len(report)) if report[i].startswith("How the columns")), len(report))
    return report[start:end]


def read_tsv(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def write_options(parser):
    parser.add_argument("--records", required=True)
    parser.add_argument("--meta", required=True)
    parser.add_argument("--out", required=True, help='the report file, or "-" to print the summary only')
    parser.add_argument("--profile-md", default="", help="the section from `report.py profile`, if any")
    for name in ("runs", "seconds", "started", "revision"):
        parser.add_argument(f"--{name}", required=True)
    for name in ("link-features", "openconnect-cipher", "openconnect-mtu", "outer-congestion-control",
                 "tavi-built", "iperf-version", "ocserv-version", "openconnect-version", "wireguard-go-version"):
        parser.add_argument(f"--{name}", default="")


def write(args):
    setup = Setup(**{k: v for k, v in vars(args).items() if k in Setup.__dataclass_fields__})
    profile = []
    if args.profile_md and os.path.exists(args.profile_md):
        with open(args.profile_md) as f:
            profile = f.read().rstrip("\n").split("\n")
    lines = report_lines(read_tsv(args.records), read_tsv(args.meta), setup, this_machine(), profile)
    print()
    for line in summary_lines(lines):
        print(line)
    if args.out != "-":
        with open(args.out + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(args.out + ".tmp", args.out)
        print(f"report written to {args.out}")


def main(argv):
    parser = argparse.ArgumentParser(prog="report.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    record = commands.add_parser("record")
    for name in ("iperf_json", "system", "direction", "run", "client_ticks", "server_ticks", "clk", "rss_samples"):
        record.add_argument(name)
    commands.add_parser("rate").add_argument("iperf_json")
    profile = commands.add_parser("profile")
    profile.add_argument("perf_up")
    profile.add_argument("perf_down")
    profile.add_argument("--stacks", nargs=2, metavar=("STACKS_UP", "STACKS_DOWN"))
    profile.add_argument("--previous", help="the report this run replaces")
    write_options(commands.add_parser("write"))
    args = parser.parse_args(argv)
    if args.command == "record":
        print(record_line(args.iperf_json, args.system, args.direction, args.run, args.client_ticks,
                          args.server_ticks, args.clk, args.rss_samples))
    elif args.command == "rate":
        print(received_rate(args.iperf_json))
    elif args.command == "profile":
        stacks = previous = None
        if args.stacks:
            stacks = []
            for path in args.stacks:
                with open(path, errors="replace") as f:
                    stacks.append(f.readlines())
        if args.previous and os.path.exists(args.previous):
            with open(args.previous, errors="replace") as f:
                previous = previous_profile(f.read().split("\n"))
        with open(args.perf_up, errors="replace") as up, open(args.perf_down, errors="replace") as down:
            print("\n".join(profile_section(up.readlines(), down.readlines(), stacks, previous)))
    else:
        write(args)


if __name__ == "__main__":
    main(sys.argv[1:])
