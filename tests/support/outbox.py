"""The reference server's outbox, the e-mail stand-in: one line "EMAIL CODE"
a code sent, in <TAVI_SRV_STATE>/outbox. The Python twin of outbox_code in
test_steps.sh, for the callers that type the code into the application.

A code is a secret like any other: type it (tavi_ui.type_text feeds xdotool
through its stdin), never print it or pass it on a command line.
"""
import os


def codes(email):
    """The codes sent to `email`, oldest first ([] before the first)."""
    try:
        with open(os.path.join(os.environ["TAVI_SRV_STATE"], "outbox")) as f:
            return [line.split()[1] for line in f if line.split()[:1] == [email]]
    except FileNotFoundError:
        return []


def new_code(email, seen, wait_for):
    """Waits, with `wait_for` (tavi_ui.wait_for), for a code after the first
    `seen` ones and returns the newest."""
    return wait_for(lambda: len(codes(email)) > seen and codes(email)[-1], what="a code in the outbox")
