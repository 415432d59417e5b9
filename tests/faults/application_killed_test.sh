#!/usr/bin/env bash
# The application killed while connected: `tavictl status --watch` is killed
# with SIGKILL; the tunnel keeps running, and a new tavictl shows it
# connected with live rates during a transfer. Runs the binaries given
# (tavictl, tavitunnel, devserver) through tests/support/system_session.sh:
# the reference server in one namespace, tavitunnel with a private resolver
# and keyring in the other; the session fails if a namespace is left behind.
#
#   application_killed_test.sh TAVICTL TAVITUNNEL DEVSERVER INSTALL_PREFIX
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }

if [ "${TAVI_FAULTS_USER_PHASE:-}" = 1 ]; then
  # tavictl runs only from this build's install prefix (/usr/local/ unless
  # set): a copy is put there, in this session's private mount namespace.
  mount --bind "$TAVI_FAULTS_PREFIX_BIN" "$TAVI_FAULTS_PREFIX/bin"
  tavictl_bin="$TAVI_FAULTS_PREFIX/bin/tavictl"
  tavictl() { "$tavictl_bin" "$@"; }
  email="faults@tavivpn.test"
  . "$root/tests/support/test_steps.sh"

  PATH="$TAVI_FAULTS_PREFIX/bin:$PATH" "$root/scripts/demo-sign-in" --wait 60 "$email" >/dev/null || die "login failed"
  out=$(tavictl connect 2>&1) || die "connect failed: $out"

  watch_log="$(mktemp)"
  # The binary itself, not the function: $! is then tavictl's own pid rather
  # than a subshell's, and the signal reaches the application.
  "$tavictl_bin" status --watch >"$watch_log" 2>&1 &
  watch=$!
  for _ in $(seq 600); do grep -qF "Статус: Подключено" "$watch_log" && break; sleep 0.1; done
  grep -qF "Статус: Подключено" "$watch_log" || die "tavictl --watch never showed the tunnel: $(cat "$watch_log")"
  [ "$(cat "/proc/$watch/comm" 2>/dev/null)" = tavictl ] || die "pid $watch is not tavictl: $(cat "/proc/$watch/comm" 2>/dev/null)"
  kill -KILL "$watch"
  watch_status=0
  wait "$watch" 2>/dev/null || watch_status=$?
  [ "$watch_status" = 137 ] || die "tavictl --watch ended with $watch_status, not killed"
  ! kill -0 "$watch" 2>/dev/null || die "tavictl --watch (pid $watch) still running"
  rm -f "$watch_log"
  pass "tavictl --watch showed the tunnel and was killed"

  ip link show tavi0 >/dev/null 2>&1 || die "tavi0 went with the application"
  # The transfer is paced on the wire: with a small receive buffer in this
  # namespace the data crosses the tunnel as curl reads it (1 MB/s, about
  # 30 s for the file) instead of landing in the socket buffer within a second.
  sysctl -q -w net.ipv4.tcp_rmem="4096 131072 262144"
  curl -sS --fail --max-time 120 --limit-rate 1M -o /dev/null "http://www.youtube.com/big.bin" &
  transfer=$!
  status="" live=""
  start=$SECONDS
  while ((SECONDS - start <= 30)) && kill -0 "$transfer" 2>/dev/null; do
    status=$(tavictl status --json) || true
    if python3 - "$status" <<'PY'; then live=1; break; fi
import json, sys
try:
    s = json.loads(sys.argv[1])
except ValueError:
    sys.exit(1)
sys.exit(0 if s["status"] == "connected" and (s["downloadMbps"] or 0) > 0 else 1)
PY
    sleep 0.5
  done
  transfer_status=0
  kill -0 "$transfer" 2>/dev/null && kill "$transfer"
  wait "$transfer" || transfer_status=$?
  [ -n "$live" ] || die "not connected with live rates during the transfer (curl: $transfer_status): $status"
  pass "a new tavictl shows the tunnel connected with live rates: $status"

  tavictl disconnect >/dev/null || die "disconnect failed"
  ! ip link show tavi0 >/dev/null 2>&1 || die "tavi0 left after disconnect"
  [ -z "$(ip -4 route show 198.18.0.0/15)" ] || die "route left after disconnect"
  ! "$TAVI_RESOLVECTL" status 2>/dev/null | grep -q tavi0 || die "resolver link left after disconnect"
  tavictl logout >/dev/null || die "logout failed"
  pass "disconnect leaves no device, route or resolver link"
  exit 0
fi

tavictl="$1" tavitunnel="$2" devserver="$3" prefix="${4%/}"
stage="$(mktemp -d /tmp/tavi-faults-stage.XXXXXX)"
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
mkdir -p "$stage/bin" "$stage/sbin" "$stage/prefix-bin"
cp "$tavictl" "$stage/prefix-bin/tavictl"
cp -r "$(dirname "$tavictl")/TaviCore_TaviCore.bundle" "$stage/prefix-bin/"
ln -s "$tavitunnel" "$stage/sbin/tavitunnel"
ln -s "$devserver" "$stage/sbin/devserver"
export TAVI_SESSION_BIG=1 TAVI_FAULTS_USER_PHASE=1 TAVI_FAULTS_PREFIX="$prefix" TAVI_FAULTS_PREFIX_BIN="$stage/prefix-bin"
"$root/tests/support/system_session.sh" "fk$$" "$stage" "$root/tests/faults/application_killed_test.sh"
! grep -qF "$stage" /proc/self/mountinfo || { echo "a mount left behind"; exit 1; }
! ip link show tavi0 >/dev/null 2>&1 || { echo "tavi0 in the machine's namespace"; exit 1; }
