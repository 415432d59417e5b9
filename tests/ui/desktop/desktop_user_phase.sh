#!/usr/bin/env bash
# Inside the client namespace with tavitunnel running: a desktop session of
# its own (display, accessibility bus, keyring, tray host), then the driver.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
session="$TAVI_DEMO_WORK/ui"
mkdir -p "$session"
exec "$root/scripts/ui-session" --dir "$session" -- \
  env PYTHONPATH="$root/tests/ui/support" /usr/bin/python3 "$root/tests/ui/desktop/desktop_test.py"
