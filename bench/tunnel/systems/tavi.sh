#!/usr/bin/env bash
# Our tunnel: devserver in the server namespace (started with the link by
# scripts/devserver-netns), tavitunnel in the client one, signed in and
# connected through tavictl as a user would.
#
# Sourced by bench/tunnel/run for tavi_stage, tavi_up and tavi_down. Run as a
# program it is the client side, in two steps:
#   --client  inside scripts/with-private-resolved (a mount namespace of its
#             own): puts the staged install where the install prefix is, then
#             scripts/demo-client's client phase (the server's CA as the
#             machine's trust, tavitunnel, a private keyring session) with
#   --user    as its user phase: sign in (scripts/demo-sign-in), connect,
#             hold until the bench is done, disconnect and sign out.
# Environment of both: TAVI_BENCH_WORK (this system's folder),
# TAVI_BENCH_PREFIX (the install prefix), TAVI_BENCH_DESTDIR (the staged
# install), TAVI_SRV_STATE (the reference server's state).

tavi_email="bench@tavivpn.test"
tavi_holder=""

# The build installed into $work/destdir; sets prefix, and TAVI_DEVSERVER for
# scripts/devserver-netns.
tavi_stage() {
  say "staging the install of $build"
  prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")"
  [ -n "$prefix" ] || die "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
  DESTDIR="$work/destdir" cmake --install "$build" >/dev/null
  export TAVI_DEVSERVER="$work/destdir$prefix/sbin/devserver"
}

tavi_up() {
  say "tavi: devserver up; tavitunnel, tavictl login (code from the outbox) and connect"
  local tw="$work/tavi"
  mkdir -p "$tw"
  TAVI_BENCH_WORK="$tw" TAVI_BENCH_PREFIX="$prefix" TAVI_BENCH_DESTDIR="$work/destdir" \
    ip netns exec "$cli" setsid "$root/scripts/with-private-resolved" --dir "$work/bus" -- \
    "$here/systems/tavi.sh" --client </dev/null >"$work/tavi-client.log" 2>&1 &
  tavi_holder=$!
  for _ in $(seq 900); do
    [ -e "$tw/tavi.ready" ] && break
    alive "$tavi_holder" || break
    sleep 0.1
  done
  [ -e "$tw/tavi.ready" ] || { cat "$work/tavi-client.log" >&2; die "our tunnel did not connect"; }
  nsx "$cli" ip -4 route show dev tavi0 | grep -q '198.18.0.0/15' || die "no route 198.18.0.0/15 on tavi0"
  target[tavi]=198.18.0.80
  client_pids_of[tavi]="$(cat "$tw/tavitunnel.pid")"
  server_pids_of[tavi]="$(cat "$work/server/devserver.pid")"
  say "tavi: connected (tavitunnel ${client_pids_of[tavi]}, devserver ${server_pids_of[tavi]}), tavi0 MTU $(nsx "$cli" cat /sys/class/net/tavi0/mtu)"
}

# The user phase disconnects and signs out when told to stop; what is left
# after that is stopped by pid.
tavi_down() {
  [ -n "$tavi_holder" ] || return 0
  touch "$work/tavi/tavi.stop"
  for _ in $(seq 100); do alive "$tavi_holder" || break; sleep 0.1; done
  stop_pid "$tavi_holder"
}

# --- the client side, run as a program
tavi_client() {
  local root prefix="$TAVI_BENCH_PREFIX"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  # The staged install takes the place of the install prefix, in this mount
  # namespace only: tavictl activates the service only from there. The
  # deepest existing folder on the way is covered, which must not hold the
  # source tree this runs from.
  local anchor="$prefix"
  while [ ! -d "$anchor" ]; do anchor="$(dirname "$anchor")"; done
  if [ "$anchor" = / ] || [[ "$root/" == "$anchor"/* ]]; then
    echo "bench/tunnel: the install prefix $prefix would cover $anchor, the source tree with it" >&2
    exit 1
  fi
  mount --bind "$TAVI_BENCH_DESTDIR$anchor" "$anchor"
  TAVI_DEMO_WORK="$TAVI_BENCH_WORK" TAVI_DEMO_STAGE="$prefix" \
    exec "$root/scripts/demo-client" --client-phase "${BASH_SOURCE[0]}" --user
}

tavi_user() {
  local root work="$TAVI_BENCH_WORK"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  fail() { cat "$work/tavictl.log" >&2; echo "bench/tunnel: $*" >&2; exit 1; }
  "$root/scripts/demo-sign-in" "$tavi_email" >"$work/tavictl.log" 2>&1 || fail "tavictl login failed"
  tavictl connect --server auto >>"$work/tavictl.log" 2>&1 || fail "tavictl connect failed"
  touch "$work/tavi.ready"
  while [ ! -e "$work/tavi.stop" ]; do sleep 0.2; done
  tavictl disconnect >>"$work/tavictl.log" 2>&1 || true
  tavictl logout >>"$work/tavictl.log" 2>&1 || true
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    --client) tavi_client ;;
    --user) tavi_user ;;
    *) echo "usage: bench/tunnel/run (this file is one of its systems)" >&2; exit 2 ;;
  esac
fi
