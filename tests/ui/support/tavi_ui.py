"""Driving the desktop application as a person would, for the `ui` tests.

Runs inside scripts/ui-session (Xvfb, the accessibility bus, DISPLAY set) with
Debian's /usr/bin/python3. Controls are found in the accessibility tree
(AT-SPI) by the name a screen reader reads and their role; clicks are real
pointer clicks (xdotool) at the centre of the control's on-screen rectangle;
every wait polls with a timeout and, when it runs out, fails with a dump of
the application's tree so the failure says what was on screen.

Accessible objects go stale when the QML scene changes: find them again after
every action instead of keeping them.
"""
import os
import subprocess
import time

import pyatspi
from gi.repository import Atspi, GLib

APP_NAMES = ("TaviVPN", "tavivpn")
# Generous: on a shared 2-core machine under load a window can take well over
# 10 s to show; a wait ends as soon as its state is there.
DEFAULT_TIMEOUT = float(os.environ.get("TAVI_UI_TIMEOUT", "30"))

# Role names as getRoleName() spells them, for find(role=...):
# "push button", "label", "text", "check box", "radio button", "frame",
# "window", "dialog", "list", "list item", "menu item", "page tab", ...

STATES = {
    "enabled": pyatspi.STATE_ENABLED,
    "sensitive": pyatspi.STATE_SENSITIVE,
    "showing": pyatspi.STATE_SHOWING,
    "visible": pyatspi.STATE_VISIBLE,
    "selected": pyatspi.STATE_SELECTED,
    "checked": pyatspi.STATE_CHECKED,
    "focused": pyatspi.STATE_FOCUSED,
    "focusable": pyatspi.STATE_FOCUSABLE,
    "active": pyatspi.STATE_ACTIVE,
    "editable": pyatspi.STATE_EDITABLE,
}


class UiTimeout(AssertionError):
    """A wait ran out; the message holds what was on screen."""


# --- waiting --------------------------------------------------------------------

def wait_for(predicate, timeout=DEFAULT_TIMEOUT, interval=0.1, what=None, dump=None):
    """Polls predicate() until it returns something truthy and returns that.

    Exceptions raised by predicate (stale objects, an application still
    starting) count as "not yet". On timeout raises UiTimeout with `what`,
    the last exception and dump() (a callable giving text, e.g. a tree dump).
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - stale objects look like anything
            last_error = e
        if time.monotonic() >= deadline:
            msg = f"timed out after {timeout:g} s waiting for {what or predicate}"
            if last_error is not None:
                msg += f"\nlast error: {last_error!r}"
            if dump is not None:
                try:
                    msg += "\n" + dump()
                except Exception as e:  # noqa: BLE001
                    msg += f"\n(no dump: {e!r})"
            raise UiTimeout(msg)
        time.sleep(interval)


# --- the tree -----------------------------------------------------------------------

def applications():
    """The applications registered on the accessibility bus, as a list."""
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
        except GLib.Error:
            continue
        if app is not None:
            apps.append(app)
    return apps


def _fresh(app):
    # libatspi caches names, states and children and only some of Qt's
    # change events reach the cache; read everything from the application.
    try:
        app.setCacheMask(Atspi.Cache.NONE)
        app.clearCache()
    except (GLib.Error, AttributeError):
        pass
    return app


def find_app(names=APP_NAMES, timeout=DEFAULT_TIMEOUT):
    """The application whose accessible name is one of `names`.

    Waits until it has registered and shows at least one child (a window).
    """
    if isinstance(names, str):
        names = (names,)

    def found():
        for app in applications():
            if _safe(lambda: app.name) in names and _safe(lambda: app.childCount, 0) > 0:
                return _fresh(app)
        return None

    def dump():
        return "applications: " + ", ".join(repr(_safe(lambda a=a: a.name)) for a in applications())

    return wait_for(found, timeout, what=f"application {' or '.join(names)}", dump=dump)


def _safe(fn, default=None):
    try:
        return fn()
    except Exception:  # noqa: BLE001
        return default


def children(obj):
    out = []
    for i in range(_safe(lambda: obj.childCount, 0)):
        child = _safe(lambda i=i: obj.getChildAtIndex(i))
        if child is not None:
            out.append(child)
    return out


def walk(root):
    """Every object below root (root first), depth first; stale ones skipped."""
    stack = [root]
    while stack:
        obj = stack.pop()
        yield obj
        stack.extend(reversed(children(obj)))


def role(obj):
    return _safe(lambda: obj.getRoleName(), "?")


def name(obj):
    return _safe(lambda: obj.name, "")


def states(obj):
    """Names of obj's states among STATES (e.g. {"enabled", "showing"})."""
    state_set = _safe(lambda: obj.getState())
    if state_set is None:
        return set()
    return {n for n, s in STATES.items() if state_set.contains(s)}


def has_state(obj, state):
    """state: a pyatspi.STATE_* value or a key of STATES."""
    if isinstance(state, str):
        state = STATES[state]
    return bool(_safe(lambda: obj.getState().contains(state), False))


def is_enabled(obj):
    return has_state(obj, "enabled") and has_state(obj, "sensitive")


def _matches(obj, name_, role_, state_names, pred):
    if name_ is not None:
        n = name(obj)
        if callable(name_):
            if not name_(n):
                return False
        elif n != name_:
            return False
    if role_ is not None:
        wanted = (role_,) if isinstance(role_, str) else tuple(role_)
        if role(obj) not in wanted:
            return False
    if any(not has_state(obj, s) for s in state_names):
        return False
    return pred is None or bool(pred(obj))


def find_all(root, name=None, role=None, states=(), pred=None):
    """Objects below root matching all given criteria.

    name: exact accessible name, or a callable taking the name;
    role: a role name or a tuple of them ("push button", "label", ...);
    states: state names that must be set ("enabled", "showing", ...);
    pred: any further test on the object.
    """
    return [o for o in walk(root) if _matches(o, name, role, states, pred)]


def find(root, name=None, role=None, states=(), pred=None):
    """The first object below root matching, or None (see find_all)."""
    for o in walk(root):
        if _matches(o, name, role, states, pred):
            return o
    return None


def windows(app):
    """The application's top-level windows (frames, windows, dialogs)."""
    return [w for w in children(app) if role(w) in ("frame", "window", "dialog")]


# --- waiting for controls -----------------------------------------------------------

def _app_of(app):
    return app if app is not None else find_app()


def wait_for_object(name=None, role=None, states=("showing",), app=None, pred=None,
                    timeout=DEFAULT_TIMEOUT):
    """Re-reads the application's tree until a matching object is there; returns it.

    By default the object must be showing. On timeout the failure lists the tree.
    """
    a = _app_of(app)
    return wait_for(lambda: find(a, name, role, states, pred), timeout,
                    what=_describe(name, role, states), dump=lambda: tree_text(a))


def wait_gone(name=None, role=None, states=("showing",), app=None, timeout=DEFAULT_TIMEOUT):
    """Waits until no matching object is there (e.g. a label has disappeared)."""
    a = _app_of(app)
    wait_for(lambda: find(a, name, role, states) is None, timeout,
             what=f"{_describe(name, role, states)} to disappear", dump=lambda: tree_text(a))


def wait_enabled(name, role="push button", enabled=True, app=None, timeout=DEFAULT_TIMEOUT):
    """Waits until the (showing) control is enabled, or disabled with enabled=False."""
    a = _app_of(app)

    def ok():
        obj = find(a, name, role, ("showing",))
        return obj if obj is not None and is_enabled(obj) == enabled else None

    return wait_for(ok, timeout, what=f"{_describe(name, role, ())} to be "
                    f"{'enabled' if enabled else 'disabled'}", dump=lambda: tree_text(a))


def wait_state(obj_finder, state, present=True, timeout=DEFAULT_TIMEOUT, app=None):
    """Waits until obj_finder() returns an object whose `state` is (not) set.

    obj_finder is re-run on every poll, so stale objects are no trouble, e.g.
    wait_state(lambda: find(app, "Автозапуск", "check box"), "checked").
    """
    a = _app_of(app)

    def ok():
        obj = obj_finder()
        return obj if obj is not None and has_state(obj, state) == present else None

    return wait_for(ok, timeout, what=f"state {state} {'set' if present else 'cleared'}",
                    dump=lambda: tree_text(a))


def _describe(name, role, states):
    parts = []
    if role:
        parts.append(str(role))
    if name is not None:
        parts.append(repr(name) if not callable(name) else "<name matching>")
    if states:
        parts.append("[" + ",".join(states) + "]")
    return " ".join(parts) or "object"


# --- what is on screen ----------------------------------------------------------------

def tree_text(root=None, max_lines=400):
    """The tree below root (default: the application) as indented lines of
    role, name, states and extents, for failure messages."""
    if root is None:
        apps = applications()
        return "\n".join(tree_text(a, max_lines) for a in apps) or "(no applications)"
    lines = []

    def visit(obj, depth):
        if len(lines) >= max_lines:
            return
        ext = _safe(lambda: extents(obj))
        lines.append(f"{'  ' * depth}{role(obj)} {name(obj)!r} "
                     f"[{','.join(sorted(states(obj)))}]" + (f" @{ext}" if ext else ""))
        for c in children(obj):
            visit(c, depth + 1)

    visit(root, 0)
    return "\n".join(lines)


def names(root=None, roles=None):
    """(role, name) of every named object below root (default: the
    application), optionally only those whose role is in roles."""
    root = root if root is not None else find_app()
    out = []
    for o in walk(root):
        n, r = name(o), role(o)
        if n and (roles is None or r in ((roles,) if isinstance(roles, str) else roles)):
            out.append((r, n))
    return out


def extents(obj):
    """(x, y, width, height) of obj on the screen."""
    e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return (e.x, e.y, e.width, e.height)


def center(obj):
    x, y, w, h = extents(obj)
    if w <= 0 or h <= 0:
        raise ValueError(f"{role(obj)} {name(obj)!r} has no area on screen: {(x, y, w, h)}")
    return (x + w // 2, y + h // 2)


# --- acting ---------------------------------------------------------------------------------

def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


_screen = None


def screen_size():
    """(width, height) of the X screen."""
    global _screen
    if _screen is None:
        out = subprocess.run(["xdotool", "getdisplaygeometry"], check=True,
                             capture_output=True, text=True).stdout.split()
        _screen = (int(out[0]), int(out[1]))
    return _screen


def click(obj, button=1):
    """A real pointer click at the centre of obj (not the AT-SPI Press action,
    which does not click Qt Quick Controls buttons)."""
    x, y = center(obj)
    w, h = screen_size()
    if not (0 <= x < w and 0 <= y < h):
        raise ValueError(f"{role(obj)} {name(obj)!r} is off the screen: centre {(x, y)}, "
                         f"extents {extents(obj)}, screen {w}x{h}")
    click_at(x, y, button)


def pointer_location():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], check=True, capture_output=True,
                         text=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["X"]), int(values["Y"])


def click_at(x, y, button=1):
    move_pointer(x, y)
    xdotool("click", button)


def move_pointer(x, y):
    # "mousemove --sync" waits for the pointer to move, so it never returns
    # when the pointer is already there.
    if pointer_location() != (int(x), int(y)):
        xdotool("mousemove", "--sync", x, y)


def type_text(text, delay_ms=12):
    """Types text into whatever has keyboard focus (any Unicode). The text
    goes through xdotool's stdin, so an e-mail code is never on a command line."""
    subprocess.run(["xdotool", "type", "--delay", str(delay_ms), "--file", "-"], input=text.encode(), check=True)


def key(*names):
    """Presses keys in turn, e.g. key("Return"), key("ctrl+a", "BackSpace")."""
    xdotool("key", "--", *names)


def screenshot(path, rect=None):
    """Saves a PNG of the screen, of rect=(x, y, w, h), or of an accessible
    object's (e.g. a window's) rectangle. Returns the PIL image."""
    from PIL import ImageGrab

    bbox = None
    if rect is not None:
        x, y, w, h = rect if isinstance(rect, tuple) else extents(rect)
        bbox = (x, y, x + w, y + h)
    image = ImageGrab.grab(bbox=bbox, xdisplay=os.environ["DISPLAY"])
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    image.save(path)
    return image


# --- helpers the session's peers ------------------------------------------------------

def start_helper(script, ready_file, *args, log=None):
    """Starts one of this folder's daemons (sni_watcher.py, notification_server.py)
    with --ready-file and waits until it has written its pid there. The caller
    stops it by pid (stop_helper)."""
    if os.path.exists(ready_file):
        os.remove(ready_file)
    out = open(log, "w") if log else subprocess.DEVNULL
    process = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), script),
                                "--ready-file", ready_file, *args], stdout=out, stderr=subprocess.STDOUT)
    wait_for(lambda: process.poll() is None and os.path.exists(ready_file) and open(ready_file).read().strip(),
             timeout=20, what=f"{script} to be ready")
    return process


def stop_helper(process):
    if process.poll() is None:
        process.terminate()
        process.wait(timeout=10)
