#!/usr/bin/env bash
# The desktop application against the reference server (arguments: the
# install prefix, the folder for the screenshots). Server side:
# scripts/devserver-netns. Client side: scripts/demo-client's environment
# (private resolver bus, CA trust, tavitunnel); the user's side runs in a
# desktop session of its own (scripts/ui-session) with desktop_test.py.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
stage="$1" shots="$2"
[ "$(id -u)" -eq 0 ] || { echo "ui: needs root"; exit 1; }

export TAVI_SRV_NS=tavi-ui-srv TAVI_CLIENT_NS=tavi-ui-cli
work="$(mktemp -d /tmp/tavi-ui.XXXXXX)"
chmod 755 "$work"
export TAVI_SRV_STATE="$work/server" TAVI_DEVSERVER="$stage/sbin/devserver"
# A short wait between codes, so the countdown shows and runs out in the test.
export TAVI_DEVSERVER_ARGS="--retry-after 5"

cleanup() {
  local status=$?
  for pid in $(ip netns pids "$TAVI_CLIENT_NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/devserver-netns" down >/dev/null 2>&1 || true
  rm -rf "$work"
  for ns in "$TAVI_SRV_NS" "$TAVI_CLIENT_NS"; do
    if ip netns list | grep -qw "^$ns"; then echo "ui: namespace $ns left behind"; status=1; fi
  done
  exit "$status"
}
trap cleanup EXIT

rm -rf "$shots"
mkdir -p "$shots"
"$root/scripts/devserver-netns" up >/dev/null
head -c 32M /dev/urandom >"$TAVI_SRV_STATE/www/big.bin"
ip netns exec "$TAVI_CLIENT_NS" "$root/scripts/with-private-resolved" --dir "$work/bus" -- \
  env TAVI_DEMO_WORK="$work" TAVI_DEMO_STAGE="$stage" TAVI_SRV_STATE="$TAVI_SRV_STATE" \
  TAVI_SRV_NS="$TAVI_SRV_NS" TAVI_UI_SHOTS="$shots" \
  "$root/scripts/demo-client" --client-phase "$root/tests/ui/desktop/desktop_user_phase.sh"
echo "ui: all checks passed; screenshots in $shots"
