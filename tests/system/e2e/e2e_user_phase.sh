#!/usr/bin/env bash
# The user's side of the end-to-end test, run by scripts/demo-client inside
# the client namespace with tavitunnel running and a keyring session open.
set -euo pipefail
srv="$TAVI_SRV_STATE"
email="e2e@tavivpn.test"
host="www.youtube.com"
. "$(cd "$(dirname "$0")/../../.." && pwd)/tests/support/test_steps.sh"
# shellcheck source=e2e_diagnostics_phase.sh
. "$(dirname "$0")/e2e_diagnostics_phase.sh"

# The newest code (other than $1, when given); the sign-in below also sends a
# wrong one first, so it reads the outbox itself rather than scripts/demo-sign-in.
latest_code() { outbox_code "$email" 60 "${1:-}" || die "no new code for $email in the outbox"; }

admin() { ip netns exec "$TAVI_SRV_NS" curl -sS --fail -X POST "http://127.0.0.1:9080/$1" -d "$2" >/dev/null; }

wait_status() {  # TEXT within $2 seconds
  local start=$SECONDS
  while ((SECONDS - start <= $2)); do
    grep -qF "$1" <<<"$(tavictl status || true)" && return
    sleep 0.2
  done
  die "status never showed «$1»"
}

wait_disconnected() {  # within $1 seconds
  local start=$SECONDS
  while ((SECONDS - start <= $1)); do
    # (status exits 3 while not connected)
    grep -qF "Статус: Не подключено" <<<"$(tavictl status || true)" && { echo $((SECONDS - start)); return; }
    sleep 1
  done
  die "the tunnel did not end within $1 s"
}

# --- connect without sign-in
if out=$(tavictl connect 2>&1); then die "connect without sign-in succeeded"; fi
expect_contains "$out" "Войдите по email в настройках" "connect without sign-in"
pass "connect without sign-in is refused with the sign-in message"

# --- sign-in: a wrong code first, then the right one
out=$( {
  code=$(latest_code)
  wrong=000000; [ "$code" = "$wrong" ] && wrong=111111
  echo "$wrong"; echo "$code"
} | tavictl login "$email" 2>&1 ) || die "login failed: $out"
expect_contains "$out" "Неверный код" "wrong code"
expect_contains "$out" "Вход выполнен: $email" "login"
pass "a wrong code is refused and the challenge kept; the right code signs in"

devices=$(tavictl devices)
expect_contains "$devices" "(это устройство)" "devices"
device_id=$(awk '/это устройство/ {print $1}' <<<"$devices")
pass "this machine is registered ($device_id)"

out=$(tavictl login "$email" 2>&1 </dev/null) || die "login when signed in failed: $out"
expect_contains "$out" "Вход уже выполнен: $email" "login when signed in"
out=$(tavictl register 2>&1) || die "register when registered failed: $out"
expect_contains "$out" "Это устройство уже подключено к аккаунту." "register when registered"
[ "$(tavictl devices | grep -c .)" = "$(grep -c . <<<"$devices")" ] || die "a second device was registered"
pass "login and register when signed in and registered say so and register nothing"

# --- connect, interface, split DNS, page
out=$(tavictl connect --server auto 2>&1) || die "connect failed: $out"
expect_contains "$out" "Подключено" "connect"
addr=$(ip -o -4 address show dev tavi0)
expect_contains "$addr" "10.77.0.2 peer 10.77.0.1/32" "address"
routes=$(ip -4 route show dev tavi0)
expect_contains "$routes" "198.18.0.0/15" "routes"
expect_contains "$routes" "10.77.0.1" "routes"
[ "$(cat /sys/class/net/tavi0/mtu)" = 1280 ] || die "mtu is not 1280"
[ -z "$(ip -4 route show default dev tavi0)" ] || die "a default route points into the tunnel"
pass "tavi0 has 10.77.0.2 peer 10.77.0.1, routes 198.18.0.0/15 and 10.77.0.1, MTU 1280, no default route"

tavictl status >/dev/null || die "status of a connected tunnel exited $?"
expect_contains "$(tavictl status --json)" '"status":"connected"' "status --json"
out=$(tavictl connect --server pl-1 2>&1) || die "connect --server while connected failed: $out"
expect_contains "$out" "Уже подключено (сервер: Автоматически)." "connect --server while connected"
expect_contains "$out" "Выбор применится при следующем подключении." "connect --server while connected"
status=$(tavictl status)
expect_contains "$status" "Сервер: Автоматически" "status after a new choice"
expect_contains "$status" "Выбран: Польша. Выбор применится при следующем подключении." "status after a new choice"
tavictl connect --server auto >/dev/null 2>&1 || die "connect --server auto while connected failed"
pass "while connected a new server choice is stored for the next connection; the tunnel's server is shown"

for command in "logout" "revoke $device_id"; do
  # shellcheck disable=SC2086
  if out=$(tavictl $command 2>&1 </dev/null); then die "$command while connected succeeded"; fi
  expect_contains "$out" "Для изменения доступа отключите TaviVPN." "$command while connected"
done
tavictl devices | grep -qF "(это устройство)" || die "this machine lost its registration"
pass "logout and revoking this machine are refused while the tunnel is in use"

answer=$("$TAVI_RESOLVECTL" query --cache=no "$host" 2>&1) || die "service name not resolved: $answer"
expect_contains "$answer" "198.18.0.80" "service name"
if "$TAVI_RESOLVECTL" query --cache=no example.org >/dev/null 2>&1; then die "a name outside the catalog was resolved"; fi
pass "the service's names go to the tunnel's resolver; other names do not"

page=$(curl -sS --max-time 10 "http://$host/") || die "no page through the tunnel"
expect_contains "$page" "tavi-demo-page" "page"
pass "the demo page arrives through the tunnel"

diagnostics_connected

# The transfer is paced on the wire: with a small receive buffer in this
# namespace the data crosses the tunnel as curl reads it (1 MB/s, about 30 s
# for the file) instead of landing in the socket buffer within a second.
rmem=$(sysctl -n net.ipv4.tcp_rmem)
sysctl -q -w net.ipv4.tcp_rmem="4096 131072 262144"
curl -sS --fail --max-time 120 --limit-rate 1M -o /dev/null "http://$host/big.bin" &
transfer=$!
status="" live=""
start=$SECONDS
while ((SECONDS - start <= 30)) && kill -0 "$transfer" 2>/dev/null; do
  status=$(tavictl status) || true
  # A live rate, not the 0,0 of an idle tunnel.
  grep -Eq 'Загрузка: ([1-9][0-9]*,[0-9]|0,[1-9]) Мбит/с' <<<"$status" && { live=1; break; }
  sleep 0.5
done
transfer_status=0
kill -0 "$transfer" 2>/dev/null && kill "$transfer"
wait "$transfer" || transfer_status=$?
sysctl -q -w net.ipv4.tcp_rmem="$rmem"
[ -n "$live" ] || die "no live download rate during the transfer (curl: $transfer_status): $status"
expect_contains "$status" "Статус: Подключено" "status"
pass "status shows a live download rate during a transfer: $(grep -F 'Загрузка' <<<"$status")"

out=$(tavictl disconnect 2>&1) || die "disconnect failed: $out"
! ip link show tavi0 >/dev/null 2>&1 || die "tavi0 still there after disconnect"
pass "disconnect removes the device and its routes"
status=$(tavictl status) || true
! grep -qF "Последняя ошибка" <<<"$status" || die "a disconnect asked for left an error: $status"
pass "a disconnect asked for while connected leaves no error"

# --- the largest catalog the application accepts (262144 bytes) is downloaded and connects
python3 - "$srv/catalog.json" <<'PY'
import json, sys
path = sys.argv[1]
catalog = json.load(open(path, encoding="utf-8"))
catalog["version"] += 1
fat = lambda base, graphemes: base + ("a\u0301\u0301\u0301\u0301\u0301\u0301" * graphemes)
domains_left = 256 - sum(len(s["domains"]) for s in catalog["services"])
n = 0
while len(catalog["services"]) < 100:
    n += 1
    per = domains_left // (101 - len(catalog["services"]))
    domains_left -= per
    catalog["services"].append({
        "id": fat(f"pad{n:02d}", 59), "name": fat("", 100), "direction": "russia",
        "domains": [f"n{n}i{i}." + "x" * 63 + "." + "y" * 63 + "." + "z" * 63 + ".test" for i in range(per)]})
def size(c):
    return len(json.dumps(c, ensure_ascii=False, separators=(",", ":")).encode())
while size(catalog) > 262144:
    catalog["services"][-1]["domains"].pop()
text = json.dumps(catalog, ensure_ascii=False, separators=(",", ":"))
text += " " * (262144 - len(text.encode()))
assert len(text.encode()) == 262144
open(path, "w", encoding="utf-8").write(text)
PY
out=$(tavictl connect 2>&1) || die "connect with the largest catalog failed: $out"
expect_contains "$out" "Подключено" "connect with the largest catalog"
expect_contains "$(tavictl status)" "Статус: Подключено" "status with the largest catalog"
out=$(tavictl disconnect 2>&1) || die "disconnect failed: $out"
pass "a catalog of 262144 bytes is downloaded, goes into the tunnel configuration and connects"

# --- the device revoked from elsewhere: the tunnel ends, the key is refused
tavictl connect >/dev/null 2>&1 || die "reconnect failed"
before=$(latest_code)
challenge=$(curl -sS --fail https://api.tavi.test/v1/auth/request -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["challengeId"])')
code=$(latest_code "$before")
token=$(curl -sS --fail https://api.tavi.test/v1/auth/verify -H 'Content-Type: application/json' \
  -d "{\"challengeId\":\"$challenge\",\"code\":\"$code\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessionToken"])')
curl -sS --fail -X DELETE "https://api.tavi.test/v1/devices/$device_id" -H "Authorization: Bearer $token" >/dev/null
took=$(wait_disconnected 20)
pass "revoking this machine elsewhere ends the tunnel (after ${took}s): Не подключено"
if out=$(tavictl connect 2>&1); then die "connect with a revoked key succeeded"; fi
expect_contains "$out" "Туннель не установлен: Доступ отклонён." "revoked key"
if status=$(tavictl status); then die "status exited 0 without a tunnel"; else [ $? = 3 ] || die "status did not exit 3"; fi
expect_contains "$status" "Статус: Не подключено" "status after the refusal"
expect_contains "$status" "Последняя ошибка: Доступ отклонён." "status after the refusal"
pass "the server refuses the revoked key; connect and status say so; the status returns to Не подключено"
expect_contains "$(tavictl devices)" "Это устройство не подключено к аккаунту" "devices after the revocation"
pass "devices says this machine is not registered"

# --- register this machine again, then the server goes silent after its welcome
out=$(tavictl register 2>&1) || die "register failed: $out"
expect_contains "$out" "Это устройство подключено к аккаунту." "register"
admin faults '{"silence": "afterWelcome"}'
out=$(tavictl connect 2>&1) || die "connect before the silence failed: $out"
took=$(wait_disconnected 65)
admin faults '{}'
pass "a silent server ends the tunnel within 65 s (after ${took}s)"
status=$(tavictl status) || true
expect_contains "$status" "Последняя ошибка: " "status after the silence"
pass "status names why the tunnel ended: $(grep 'Последняя ошибка' <<<"$status")"

# --- a connect stopped while the server keeps it waiting: connect says why
admin faults '{"silence": "afterUpgrade"}'
connect_log=$(mktemp)
tavictl connect >"$connect_log" 2>&1 &
connecting=$!
wait_status "Статус: Подключаемся" 30
out=$(tavictl disconnect 2>&1) || die "disconnect while connecting failed: $out"
connect_status=0
wait "$connecting" || connect_status=$?
out=$(cat "$connect_log"); rm -f "$connect_log"
admin faults '{}'
[ "$connect_status" = 1 ] || die "an interrupted connect exited $connect_status: $out"
expect_contains "$out" "Туннель не установлен: Подключение отменено" "interrupted connect"
status=$(tavictl status) || true
expect_contains "$status" "Последняя ошибка: Подключение отменено" "status after an interrupted connect"
pass "a connect interrupted by a disconnect says: Подключение отменено (and so does status)"

# --- an expired session: the server's text, not a generic hint
admin sessions/expire '{}'
if out=$(tavictl devices 2>&1); then die "devices with an expired session succeeded"; fi
expect_contains "$out" "Сессия истекла. Войдите снова." "expired session"
pass "an expired session shows the server's text"

tavictl logout >/dev/null || die "logout failed"
pass "logout"

diagnostics_stopped
echo "$checks checks passed"
