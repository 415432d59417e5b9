#!/usr/bin/env bash
# End-to-end test of the installed system (argument: the install prefix).
# Server side: scripts/devserver-netns. Client side: scripts/demo-client's
# environment (private resolver bus, keyring, CA trust, tavitunnel), with the
# assertions of e2e_user_phase.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
stage="$1"
[ "$(id -u)" -eq 0 ] || { echo "e2e: needs root"; exit 1; }

export TAVI_SRV_NS=tavi-e2e-srv TAVI_CLIENT_NS=tavi-e2e-cli
work="$(mktemp -d /tmp/tavi-e2e.XXXXXX)"
chmod 755 "$work"
export TAVI_SRV_STATE="$work/server" TAVI_DEVSERVER="$stage/sbin/devserver"
# Codes may be asked for again at once: the test signs in more than once.
export TAVI_DEVSERVER_ARGS="--retry-after 0"

cleanup() {
  local status=$?
  # Anything still running in the client namespace was started by us.
  for pid in $(ip netns pids "$TAVI_CLIENT_NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/devserver-netns" down >/dev/null 2>&1 || true
  rm -rf "$work"
  for ns in "$TAVI_SRV_NS" "$TAVI_CLIENT_NS"; do
    if ip netns list | grep -qw "^$ns"; then echo "e2e: namespace $ns left behind"; status=1; fi
  done
  exit "$status"
}
trap cleanup EXIT

"$root/scripts/devserver-netns" up >/dev/null
ip netns exec "$TAVI_CLIENT_NS" "$root/scripts/with-private-resolved" --dir "$work/bus" -- \
  env TAVI_DEMO_WORK="$work" TAVI_DEMO_STAGE="$stage" TAVI_SRV_STATE="$TAVI_SRV_STATE" \
  TAVI_SRV_NS="$TAVI_SRV_NS" \
  "$root/scripts/demo-client" --client-phase "$root/tests/system/e2e/e2e_user_phase.sh"
echo "e2e: all checks passed"
