#!/usr/bin/env bash
# The whole system for a system test, as installed: the reference server in a
# namespace of its own (scripts/devserver-netns) and, in a client namespace,
# scripts/demo-client's environment (private resolver bus, CA trust,
# tavitunnel), where USER_PHASE runs. Everything is torn down afterwards, and
# a namespace left behind fails the run.
#
#   system_session.sh NAME STAGE USER_PHASE
#     NAME        short name: namespaces tavi-NAME-srv / tavi-NAME-cli
#     STAGE       the install prefix to run from
#     USER_PHASE  the script run in the client namespace
# Environment: TAVI_DEVSERVER_ARGS (more devserver flags), TAVI_SESSION_BIG=1
# (a 32 MiB file on the demo web service, for transfers); everything else is
# passed on to the user phase.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
name="$1" stage="$2" user_phase="$3"
[ "$(id -u)" -eq 0 ] || { echo "$name: needs root"; exit 1; }

export TAVI_SRV_NS="tavi-$name-srv" TAVI_CLIENT_NS="tavi-$name-cli"
work="$(mktemp -d "/tmp/tavi-$name.XXXXXX")"
chmod 755 "$work"
export TAVI_SRV_STATE="$work/server" TAVI_DEVSERVER="$stage/sbin/devserver"

cleanup() {
  local status=$?
  # Anything still running in the client namespace was started by us.
  for pid in $(ip netns pids "$TAVI_CLIENT_NS" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/devserver-netns" down >/dev/null 2>&1 || true
  rm -rf "$work"
  for ns in "$TAVI_SRV_NS" "$TAVI_CLIENT_NS"; do
    if ip netns list | grep -qw "^$ns"; then echo "$name: namespace $ns left behind"; status=1; fi
  done
  exit "$status"
}
trap cleanup EXIT

"$root/scripts/devserver-netns" up >/dev/null
[ "${TAVI_SESSION_BIG:-0}" = 1 ] && head -c 32M /dev/urandom >"$TAVI_SRV_STATE/www/big.bin"
ip netns exec "$TAVI_CLIENT_NS" "$root/scripts/with-private-resolved" --dir "$work/bus" -- \
  env TAVI_DEMO_WORK="$work" TAVI_DEMO_STAGE="$stage" TAVI_SRV_STATE="$TAVI_SRV_STATE" \
  TAVI_SRV_NS="$TAVI_SRV_NS" \
  "$root/scripts/demo-client" --client-phase "$user_phase"
