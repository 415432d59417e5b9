# openconnect <-> ocserv: TLS 1.3 over TCP only (no UDP port, --no-dtls),
# MTU 1280, password auth from a local file, a CA made for the run. Sourced
# by bench/tunnel/run; sets oc_cipher and oc_mtu for the report.

oc_cipher="" oc_mtu=""

# ocserv's settings: everything the report says about the server side.
openconnect_server_conf() {  # FOLDER
  local oc="$1"
  cat <<CONF
auth = "plain[passwd=$oc/passwd]"
listen-host = 172.31.77.1
tcp-port = 4443
# no udp-port: no DTLS, the tunnel stays on TLS over TCP
run-as-user = nobody
run-as-group = nogroup
socket-file = $oc/ocserv.sock
server-cert = $oc/tls/server.crt
server-key = $oc/tls/server.key
isolate-workers = true
max-clients = 4
max-same-clients = 2
keepalive = 32400
dpd = 90
mobile-dpd = 1800
try-mtu-discovery = false
tls-priorities = "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL:+VERS-TLS1.3"
auth-timeout = 240
cookie-timeout = 300
rekey-time = 172800
rekey-method = ssl
use-occtl = false
pid-file = $oc/ocserv.pid
log-level = 1
device = vpns
predictable-ips = true
ipv4-network = 10.66.0.0
ipv4-netmask = 255.255.255.0
route = 10.66.0.0/255.255.255.0
mtu = 1280
ping-leases = false
cisco-client-compat = true
CONF
}

# openconnect's connect script: address, MTU and the server's network only
# (no DNS, no default route); it marks the connection up in its folder.
openconnect_connect_script() {
  cat <<'SH'
#!/bin/sh
[ "$reason" = connect ] || exit 0
ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
ip link set dev "$TUNDEV" mtu "${INTERNAL_IP4_MTU:-1280}" up
ip route replace 10.66.0.0/24 dev "$TUNDEV"
echo "$TUNDEV $INTERNAL_IP4_ADDRESS ${INTERNAL_IP4_MTU:-}" >"$(dirname "$0")/up"
SH
}

openconnect_up() {
  say "openconnect: ocserv with a CA of its own, TLS 1.3, TCP only"
  local oc="$work/oc"; mkdir -p "$oc"; chmod 755 "$oc"
  "$root/scripts/devserver-certs" "$oc/tls" 172.31.77.1
  chmod 755 "$oc/tls"; chmod 644 "$oc/tls/server.key"  # read by ocserv's workers
  local pass; pass="$(head -c 12 /dev/urandom | base64 | tr -d '/+=')"
  echo "bench:*:$(openssl passwd -6 "$pass")" >"$oc/passwd"
  chmod 644 "$oc/passwd"
  openconnect_server_conf "$oc" >"$oc/ocserv.conf"
  start_bg "$srv" "$oc/ocserv.log" ocserv -f -c "$oc/ocserv.conf"
  local server=$started
  wait_until 10 ocserv nsx "$srv" bash -c "ss -ltnH | grep -q '172.31.77.1:4443 '"

  openconnect_connect_script >"$oc/connect-script"
  chmod 755 "$oc/connect-script"
  printf '%s\n' "$pass" >"$oc/pass-stdin"
  ip netns exec "$cli" setsid openconnect --protocol=anyconnect --non-inter --passwd-on-stdin -u bench \
    --cafile "$oc/tls/ca.crt" --no-dtls --mtu 1280 --base-mtu 1280 --interface ocb0 \
    --script "$oc/connect-script" https://172.31.77.1:4443/ <"$oc/pass-stdin" >"$oc/openconnect.log" 2>&1 &
  local client=$!; pids+=("$client")
  for _ in $(seq 300); do [ -e "$oc/up" ] && break; alive "$client" || break; sleep 0.1; done
  [ -e "$oc/up" ] || { tail -20 "$oc/openconnect.log" "$oc/ocserv.log" >&2; die "openconnect did not connect"; }
  sleep 0.5
  local server_dev server_addr
  read -r server_dev server_addr < <(nsx "$srv" ip -4 -o addr show |
    awk '$2 ~ /^vpns/ {sub("/.*", "", $4); print $2, $4; exit}') || true
  [ -n "${server_addr:-}" ] || die "no vpns device on the server side"
  target[openconnect]="$server_addr"
  client_pids_of[openconnect]="$client"
  server_pids_of[openconnect]="tree:$server"
  oc_mtu="$(nsx "$cli" cat /sys/class/net/ocb0/mtu)/$(nsx "$srv" cat "/sys/class/net/$server_dev/mtu")"
  oc_cipher="$(grep -o 'ciphersuite [^ ]*' "$oc/openconnect.log" | tail -1 | cut -d' ' -f2 || true)"
  say "openconnect: connected ($(cat "$oc/up")), server end $server_addr, ${oc_cipher:-cipher unknown}"
}
