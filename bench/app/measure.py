"""What tavivpn costs while it waits: run by bench/app/user_phase.sh inside a
desktop session of its own (scripts/ui-session: Xvfb, session bus, keyring,
tray host) in the client namespace, with tavitunnel and the reference server
up (tests/support/system_session.sh).

For each renderer it starts tavivpn a few times to its first drawn frame, then
goes through the states a tray application spends its day in, each measured
for a fixed interval after a pause to settle:

    tray only (--tray)              started with --tray, nothing shown
    window open                     a second launch opened the window
    window closed                   closed with Ctrl+W, the app in the tray
    (the tray panel opened and closed three times before the window opens,
    the window reopened three times after: how long opening takes)
    window closed, connected        tavictl connected the tunnel
    window open, connected
    tray only (--tray), connected   a fresh start with --tray

and writes one JSON record per measurement to the file given (report.py
turns them into RESULTS.md).

    measure.py RECORDS --seconds S --settle S --renderers software,llvmpipe --starts N

The application runs as on a desktop without a screen reader (no forced
accessibility), in a Russian locale, with its start-up log category on and
each log line stamped with the monotonic clock (QT_MESSAGE_PATTERN), which is
the clock of time.monotonic() here.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

import sni_client as sni
import tavi_ui as ui

EMAIL = "appbench@tavivpn.test"
TAVIVPN = os.environ.get("TAVI_APP_BENCH_TAVIVPN", "tavivpn")  # bench/app/run --app
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
DRAWN = re.compile(r"^\s*(\d+\.\d+) ru\.tavivpn\.startup: (main window|panel) drawn (\d+) ms after it was asked to open")
RENDERERS = {
    # Under Xvfb Qt Quick draws with OpenGL through Mesa's llvmpipe.
    "llvmpipe": {},
    "software": {"QT_QUICK_BACKEND": "software"},
}


def app_env(renderer):
    env = dict(os.environ, LANG="ru_RU.UTF-8", LC_ALL="ru_RU.UTF-8",
               QT_LOGGING_RULES="ru.tavivpn.startup.info=true",
               QT_MESSAGE_PATTERN="%{time boot} %{category}: %{message}")
    for forced in ("QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_QUICK_BACKEND"):
        env.pop(forced, None)
    env.update(RENDERERS[renderer])
    return env


# --- /proc ------------------------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime of all threads


def switches(pid):
    """Context switches of each thread (voluntary, involuntary) by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            counts[tid] = (int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]))
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return counts


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[tid] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return names


def memory(pid):
    """From smaps_rollup, in kB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return {"rss_kb": values["Rss"], "pss_kb": values["Pss"],
            "private_kb": values["Private_Clean"] + values["Private_Dirty"],
            "anonymous_kb": values["Anonymous"]}


def sample(pid, seconds):
    """CPU time and context switches of all threads over `seconds`; memory at the end."""
    cpu0, sw0, t0 = cpu_seconds(pid), switches(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, sw1, t1 = cpu_seconds(pid), switches(pid), time.monotonic()
    elapsed = t1 - t0
    per_thread = {}
    voluntary = involuntary = 0
    for tid, (v, n) in sw1.items():
        v0, n0 = sw0.get(tid, (0, 0))  # a thread started meanwhile counts from 0
        voluntary += v - v0
        involuntary += n - n0
        if v - v0 + n - n0:
            per_thread[tid] = v - v0 + n - n0
    names = thread_names(pid)
    busiest = sorted(((count, names.get(tid, tid)) for tid, count in per_thread.items()), reverse=True)
    return dict(memory(pid), seconds=round(elapsed, 1), cpu_percent=100 * (cpu1 - cpu0) / elapsed,
                wakeups_per_s=(voluntary + involuntary) / elapsed, voluntary_per_s=voluntary / elapsed,
                threads=len(sw1), ended_threads=len(set(sw0) - set(sw1)),
                busiest=[f"{name} {count / elapsed:.2f}/s" for count, name in busiest[:4]])


# --- the application --------------------------------------------------------------------

class App:
    def __init__(self, renderer, log_dir, *args):
        self.renderer = renderer
        self.env = app_env(renderer)
        self.log_path = os.path.join(log_dir, f"tavivpn-{renderer}-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        self.started = time.monotonic()
        self.process = subprocess.Popen([TAVIVPN, *args], stdout=self.log, stderr=subprocess.STDOUT,
                                        env=self.env, start_new_session=True)
        self.seen = 0

    @property
    def pid(self):
        return self.process.pid

    def drawn(self, window="main window", timeout=30):
        """The next 'drawn' line: (monotonic time of the line, milliseconds in the app)."""
        def next_line():
            assert self.process.poll() is None, f"tavivpn ended:\n{open(self.log_path).read()}"
            with open(self.log_path) as f:
                lines = f.read().splitlines()
            for i in range(self.seen, len(lines)):
                m = DRAWN.match(lines[i])
                if m and m.group(2) == window:
                    self.seen = i + 1
                    return float(m.group(1)), int(m.group(3))
            return None
        return ui.wait_for(next_line, timeout=timeout, what=f"the {window} to be drawn",
                           dump=lambda: open(self.log_path).read())

    def main_window_id(self, visible=True):
        args = ["search", "--pid", str(self.pid), "--name", "^TaviVPN$"]
        if visible:
            args.insert(1, "--onlyvisible")
        found = subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    def open_window(self):
        """As a person does with the window closed: launch tavivpn again."""
        asked = time.monotonic()
        subprocess.run([TAVIVPN], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        line_time, in_app_ms = self.drawn()
        ui.wait_for(lambda: self.main_window_id() is not None, what="the window to be mapped")
        return {"launch_to_frame_ms": round((line_time - asked) * 1000), "in_app_ms": in_app_ms}

    def toggle_panel(self, tray, opening):
        """A click on the tray item (the host's Activate at the top panel):
        opens the panel, or closes it."""
        asked = time.monotonic()
        tray.activate(1180, 12)
        if not opening:
            ui.wait_for(lambda: not self.panel_shown(), what="the panel to close")
            return None
        line_time, in_app_ms = self.drawn("panel")
        return {"launch_to_frame_ms": round((line_time - asked) * 1000), "in_app_ms": in_app_ms}

    def panel_shown(self):
        return bool(subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name",
                                    "^Панель TaviVPN$"], capture_output=True, text=True).stdout.split())

    def close_window(self):
        """A click into the header's empty middle (the window takes the focus),
        then Ctrl+W."""
        window = self.main_window_id()
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                                  text=True, check=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        ui.click_at(int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + 30)
        time.sleep(0.3)
        ui.key("ctrl+w")
        ui.wait_for(lambda: self.main_window_id() is None, what="the window to close")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# --- the walk ---------------------------------------------------------------------------

def tavictl(*args):
    subprocess.run(["tavictl", *args], check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("records")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--renderers", default="software,llvmpipe")
    parser.add_argument("--starts", type=int, default=3)
    parser.add_argument("--reopens", type=int, default=3)
    opts = parser.parse_args()
    log_dir = os.path.join(os.path.dirname(os.path.abspath(opts.records)), "logs")
    os.makedirs(log_dir, exist_ok=True)
    records = []

    def record(kind, renderer, **values):
        records.append(dict(kind=kind, renderer=renderer, **values))
        print(json.dumps(records[-1], ensure_ascii=False), flush=True)
        with open(opts.records, "w") as f:
            json.dump(records, f, ensure_ascii=False, indent=1)

    def measure(app, state, connected):
        time.sleep(opts.settle)
        record("state", app.renderer, state=state, connected=connected, **sample(app.pid, opts.seconds))

    subprocess.run([os.path.join(ROOT, "scripts/demo-sign-in"), "--wait", "20", EMAIL], check=True,
                   stdout=subprocess.DEVNULL)
    # The tunnel's configuration is saved at the first connection, and the
    # application reads it when it starts: as for a user who has connected
    # before, it is there from the start.
    tavictl("connect", "--server", "auto")
    tavictl("disconnect")
    for renderer in opts.renderers.split(","):
        for _ in range(opts.starts):
            app = App(renderer, log_dir)
            try:
                line_time, in_app_ms = app.drawn()
                record("start", renderer, start_to_frame_ms=round((line_time - app.started) * 1000),
                       in_app_ms=in_app_ms)
            finally:
                app.stop()

        app = App(renderer, log_dir, "--tray")
        try:
            tray = sni.wait_for_item(timeout=30)
            measure(app, "tray only (--tray)", False)
            for first in (True, False, False):
                record("panel", renderer, first=first, **app.toggle_panel(tray, True))
                time.sleep(1)
                app.toggle_panel(tray, False)
            record("open", renderer, first=True, **app.open_window())
            measure(app, "window open", False)
            app.close_window()
            measure(app, "window closed", False)
            for _ in range(opts.reopens):
                record("open", renderer, first=False, **app.open_window())
                time.sleep(1)
                app.close_window()
            tavictl("connect", "--server", "auto")
            measure(app, "window closed", True)
            record("open", renderer, first=False, connected=True, **app.open_window())
            measure(app, "window open", True)
        finally:
            app.stop()
        sni.wait_no_items(timeout=30)
        app = App(renderer, log_dir, "--tray")
        try:
            sni.wait_for_item(timeout=30)
            measure(app, "tray only (--tray)", True)
        finally:
            app.stop()
            tavictl("disconnect")
        sni.wait_no_items(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
