#!/usr/bin/env bash
# The client's side of the relay test, inside the client namespace with
# tavitunnel running: sign in, connect, then TCP both ways, UDP and ICMP
# through the tunnel, and the provider's counters against the server's device.
set -euo pipefail
srv="$TAVI_SRV_STATE"
email="relay@tavivpn.test"
peer=198.18.0.80
root="$(cd "$(dirname "$0")/../../.." && pwd)"
. "$root/tests/support/test_steps.sh"
in_server() { ip netns exec "$TAVI_SRV_NS" "$@"; }

out=$("$root/scripts/demo-sign-in" --wait 60 "$email" 2>&1) || die "login failed: $out"
tavictl connect >/dev/null 2>&1 || die "connect failed"
[ "$(cat /sys/class/net/tavi0/mtu)" = 1280 ] || die "tavi0 is not up with MTU 1280"
ethtool -k tavi0 | grep -q "^tcp-segmentation-offload: on" || die "tavi0 has no TCP segmentation offload"
pass "signed in and connected; tavi0 takes 64 KB TCP sends"

# The server's side: a TCP sink that reports what it read, a UDP echo.
work="$(mktemp -d)"
in_server /usr/bin/python3 "$TAVI_RELAY_PEERS" serve "$peer" "$work" </dev/null >/dev/null 2>&1 &
trap 'kill "$(cat "$work/ready" 2>/dev/null)" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || die "the server-side peers did not start"

expected=$(sha256sum "$srv/www/big.bin" | cut -d' ' -f1)
got=$(curl -sS --max-time 60 "http://www.youtube.com/big.bin" | sha256sum | cut -d' ' -f1)
[ "$got" = "$expected" ] || die "the 32 MiB download arrived changed"
pass "a 32 MiB TCP download arrives whole and in order"

/usr/bin/python3 "$TAVI_RELAY_PEERS" upload "$peer" "$work" || die "the upload arrived changed"
pass "a 32 MiB TCP upload arrives whole and in order"

/usr/bin/python3 "$TAVI_RELAY_PEERS" datagrams "$peer" || die "datagrams lost or changed"
pass "UDP datagrams of 1 to 1252 bytes are echoed unchanged"

ping -q -c 5 -i 0.2 -s 56 "$peer" >/dev/null || die "no echo for small pings"
ping -q -c 5 -i 0.2 -s 1252 -M do "$peer" >/dev/null || die "no echo for full-size pings"
pass "ICMP echoes of 84 and 1280 bytes come back"

# Counters: what the provider sent and received is what the server's tunnel
# took and gave (each end counts whole IPv4 packets, one per frame).
sleep 1
traffic=$(/usr/bin/python3 "$TAVI_RELAY_PEERS" traffic)
read -r received sent <<<"$traffic"
status=$(in_server curl -sS --fail http://127.0.0.1:9080/status) || die "no status from the server"
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["tunnel"][sys.argv[1]])' "$1" <<<"$status"; }
server_in=$(field bytesIn) server_out=$(field bytesOut) frames_in=$(field framesIn) frames_out=$(field framesOut)
[ "$sent" = "$server_in" ] || die "the provider sent $sent bytes, the server's tunnel took $server_in"
[ "$received" = "$server_out" ] || die "the provider received $received bytes, the server's tunnel gave $server_out"
((sent > 32 * 1024 * 1024 && received > 32 * 1024 * 1024)) || die "counters too small: $traffic"
# 32 MiB each way plus headers and the other direction's acknowledgements:
# much more means segments were resent (a split that TCP could not use).
((sent < 38 * 1024 * 1024 && received < 38 * 1024 * 1024)) || die "far more bytes than the transfers: $traffic"
pass "the provider's counters match the server's tunnel ($sent sent, $received received)"

# Both devices took the bulk of the transfers as merged writes: far fewer
# packets reached each stack than frames crossed the tunnel.
client_rx=$(cat /sys/class/net/tavi0/statistics/rx_packets)
server_rx=$(in_server cat /sys/class/net/tavis0/statistics/rx_packets)
((client_rx * 4 < frames_out)) || die "tavi0 took $client_rx packets for $frames_out frames: nothing merged"
((server_rx * 4 < frames_in)) || die "tavis0 took $server_rx packets for $frames_in frames: nothing merged"
pass "bursts of one flow reach each device as merged writes ($frames_out frames in $client_rx packets, $frames_in in $server_rx)"

tavictl disconnect >/dev/null 2>&1 || die "disconnect failed"
echo "relay: $checks checks passed"
