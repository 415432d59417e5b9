#!/usr/bin/env bash
# bench/app's user side, run by tests/support/system_session.sh in the client
# namespace with tavitunnel running: a desktop session of its own (display,
# session bus, keyring, tray host), where measure.py drives tavivpn.
# From bench/app/run: TAVI_APP_BENCH_RECORDS (the records file) and
# TAVI_APP_BENCH_OPTS (measure.py's options).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
session="$TAVI_DEMO_WORK/appbench"
mkdir -p "$session"
read -r -a opts <<<"${TAVI_APP_BENCH_OPTS:-}"
exec "$root/scripts/ui-session" --dir "$session" -- \
  env PYTHONPATH="$root/tests/ui/support" /usr/bin/python3 "$here/measure.py" "$TAVI_APP_BENCH_RECORDS" "${opts[@]}"
