#!/usr/bin/env bash
# tavictl against a private tavitunnel (its own socket, state and network
# namespace): what it says and how it exits when the service is missing or
# refuses the user, on misuse, for the tunnel's status and after a failed
# start, and while a tunnel is in use. Root only; run by ctest inside
# `unshare --net` and scripts/with-private-resolved.
#   tavictl_cli_test.sh TAVICTL TAVITUNNEL
set -euo pipefail
tavictl="$1" tavitunnel="$2"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
ip link set lo up

work="$(mktemp -d /tmp/tavictl-cli.XXXXXX)"
chmod 755 "$work"
mkdir -m 777 "$work/home"
service_pid="" listener_pid=""
cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export TAVITUNNEL_SOCKET="$work/tavitunnel.sock" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
unset DBUS_SESSION_BUS_ADDRESS  # no keyring in this session
checks=0
fail() { echo "not ok - $*" >&2; exit 1; }

# run AS EXPECTED_STATUS STREAM TEXT -- ARGS...: tavictl ARGS exits with
# EXPECTED_STATUS and TEXT is in STREAM (stdout or stderr); an error leaves
# stdout empty.
run() {
  local as="$1" want="$2" stream="$3" text="$4"; shift 5
  local out="$work/out" err="$work/err" status=0
  if [ "$as" = user ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tavictl" "$@" >"$out" 2>"$err" </dev/null || status=$?
  else
    "$tavictl" "$@" >"$out" 2>"$err" </dev/null || status=$?
  fi
  [ "$status" = "$want" ] || fail "tavictl $* exited $status, not $want; stdout: $(cat "$out"); stderr: $(cat "$err")"
  grep -qF -- "$text" "$work/$stream" || fail "tavictl $*: «$text» not in $stream: $(cat "$work/$stream")"
  if [ "$want" != 0 ] && [ "$want" != 3 ]; then
    [ ! -s "$out" ] || fail "tavictl $*: failed with output on stdout: $(cat "$out")"
  fi
  checks=$((checks + 1)); echo "ok $checks - tavictl $* ($as): $want, $stream has «$text»"
}

# --- misuse, help and version: no service needed
#     as   status stream text                              args
run root 2 err "Использование: tavictl КОМАНДА"         --
run root 2 err "Неизвестная команда «frobnicate»"         -- frobnicate
run root 2 err "Использование: tavictl status"            -- status --loud
run root 2 err "Использование: tavictl status"            -- status --watch --json
run root 2 err "Неизвестный сервер «mars»"                -- connect --server mars
run root 2 err "Использование: tavictl login EMAIL"       -- login
run root 2 err "Использование: tavictl revoke ID"         -- revoke
run root 2 err "Использование: tavictl disconnect"        -- disconnect now
run root 2 err "Использование: tavictl КОМАНДА"         -- help frobnicate
run root 0 out "Использование: tavictl status"            -- help status
run root 0 out "Использование: tavictl status"            -- status --help
run root 0 out "Использование: tavictl register"          -- help register
run root 0 out "Использование: tavictl КОМАНДА"         -- --help
run root 0 out "tavictl "                                 -- --version

# --- no service on the socket
for command in status disconnect; do
  run root 1 err "sudo systemctl start tavitunnel.service" -- "$command"
done
# connect starts a stopped service through the activation, which refuses a
# binary outside the install prefix (this one runs from the build tree).
run root 1 err "Переместите TaviVPN в «Программы» и откройте оттуда." -- connect

# --- a private service; only root may use it (no such group)
"$tavitunnel" --socket "$TAVITUNNEL_SOCKET" --state-dir "$work/state" --group tavivpn-no-such-group \
  2>"$work/tavitunnel.log" &
service_pid=$!
for _ in $(seq 100); do [ -S "$TAVITUNNEL_SOCKET" ] && break; sleep 0.05; done
[ -S "$TAVITUNNEL_SOCKET" ] || fail "tavitunnel did not start: $(cat "$work/tavitunnel.log")"

for command in status disconnect connect; do
  run user 1 err "sudo usermod -aG tavivpn" -- "$command"
done
# The file mode out of the way: the service's own refusal says the same.
chmod 666 "$TAVITUNNEL_SOCKET"
run user 1 err "sudo usermod -aG tavivpn" -- status
chmod 600 "$TAVITUNNEL_SOCKET"

run root 3 out "Статус: Не подключено"                    -- status
run root 3 out '"status":"disconnected"'                  -- status --json
run root 0 out "Не подключено"                            -- disconnect
run root 1 err "Связка ключей недоступна"                 -- login someone@tavivpn.test

# --- a tunnel in use: its server accepts and stays silent, so it stays connecting.
# The name points at it in this test's own mount namespace.
echo "127.0.0.1 api.tavi.test" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts
python3 - "$work/listening" <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443)); s.listen(); open(sys.argv[1], "w").close()
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
listener_pid=$!
for _ in $(seq 100); do [ -e "$work/listening" ] && break; sleep 0.05; done

# request OP JSON: one request on the service's socket; prints the reply.
request() {
  python3 - "$TAVITUNNEL_SOCKET" "$1" <<'PY'
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
body = json.dumps(dict(json.loads(sys.argv[2]), id=1)).encode()
s.sendall(struct.pack(">I", len(body)) + body)
while True:
    n = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))[0]
    reply = json.loads(s.recv(n, socket.MSG_WAITALL))
    if reply.get("id") == 1: print(json.dumps(reply)); break
PY
}
saved=$(request '{"op": "save", "configuration": {"localizedDescription": "TaviVPN", "enabled": true,
  "protocol": {"providerBundleIdentifier": "ru.tavivpn.macos.TaviTunnel", "serverAddress": "api.tavi.test",
  "passwordReference": {"$bytes": "L29yZy9mcmVlZGVza3RvcC9zZWNyZXRzL2NvbGxlY3Rpb24vbG9naW4vMQ=="},
  "providerConfiguration": {"serverID": "auto", "services": ["youtube"]}}}}')
identifier=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["result"]["configuration"]["identifier"])' "$saved")
request "{\"op\": \"start\", \"identifier\": \"$identifier\", \"options\": {\"accessKey\": \"$(printf 'a%.0s' $(seq 64))\"}}" >/dev/null

run root 3 out "Статус: Подключаемся"                     -- status
run root 1 err "Для изменения доступа отключите TaviVPN." -- login someone@tavivpn.test
run root 1 err "Выбор применится при следующем подключении." -- connect --server de-1
run root 3 out "Сервер: Автоматически"                    -- status
run root 3 out "Выбор применится при следующем подключении." -- status
run root 3 out '"nextServer":"de-1"'                      -- status --json

# --- the silent server goes away: the start fails and its reason is kept
kill "$listener_pid"; wait "$listener_pid" 2>/dev/null || true; listener_pid=""
for _ in $(seq 200); do
  "$tavictl" status 2>/dev/null </dev/null | grep -qF "Статус: Не подключено" && break
  sleep 0.1
done
run root 3 out "Последняя ошибка: "                       -- status
run root 3 out '"lastError":{"code"'                      -- status --json
run root 0 out "Не подключено"                            -- disconnect
echo "$checks checks passed"
