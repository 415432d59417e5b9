# wireguard-go on both ends (userspace), configured with wg; MTU 1220 inside
# (1280 outside: 20 IP + 8 UDP + 32 WireGuard). Sourced by bench/tunnel/run.

# wireguard-go's sockets are named after the devices, machine-wide.
wg_server_dev="wgbs$$" wg_client_dev="wgbc$$"
wg_server_pid="" wg_client_pid="" wg_made_run_dir=0

wireguard_up() {
  say "wireguard: wireguard-go on both ends, MTU 1220 inside"
  local wgd="$work/wg"; mkdir -p "$wgd"
  [ -d /var/run/wireguard ] || { mkdir -p /var/run/wireguard; wg_made_run_dir=1; }
  local umask_old; umask_old="$(umask)"; umask 077
  wg genkey >"$wgd/s.key"; wg pubkey <"$wgd/s.key" >"$wgd/s.pub"
  wg genkey >"$wgd/c.key"; wg pubkey <"$wgd/c.key" >"$wgd/c.pub"
  umask "$umask_old"
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  start_bg "$srv" "$wgd/server.log" wireguard-go -f "$wg_server_dev"; wg_server_pid=$started
  start_bg "$cli" "$wgd/client.log" wireguard-go -f "$wg_client_dev"; wg_client_pid=$started
  wait_until 10 "wireguard-go (server)" test -S "/var/run/wireguard/$wg_server_dev.sock"
  wait_until 10 "wireguard-go (client)" test -S "/var/run/wireguard/$wg_client_dev.sock"
  nsx "$srv" wg set "$wg_server_dev" private-key "$wgd/s.key" listen-port 51820 \
    peer "$(cat "$wgd/c.pub")" allowed-ips 10.88.0.2/32
  nsx "$cli" wg set "$wg_client_dev" private-key "$wgd/c.key" \
    peer "$(cat "$wgd/s.pub")" allowed-ips 10.88.0.1/32 endpoint 172.31.77.1:51820
  ip -n "$srv" addr add 10.88.0.1/24 dev "$wg_server_dev"; ip -n "$srv" link set "$wg_server_dev" mtu 1220 up
  ip -n "$cli" addr add 10.88.0.2/24 dev "$wg_client_dev"; ip -n "$cli" link set "$wg_client_dev" mtu 1220 up
  wait_until 10 "wireguard handshake" nsx "$cli" ping -c1 -W1 10.88.0.1
  target[wireguard]=10.88.0.1
  client_pids_of[wireguard]="$wg_client_pid"
  server_pids_of[wireguard]="$wg_server_pid"
  say "wireguard: up ($wg_client_dev -> 172.31.77.1:51820)"
}

# Its processes, then the sockets they leave in the machine's folder.
wireguard_down() {
  [ -z "$wg_client_pid" ] || stop_pid "$wg_client_pid"
  [ -z "$wg_server_pid" ] || stop_pid "$wg_server_pid"
  rm -f "/var/run/wireguard/$wg_server_dev.sock" "/var/run/wireguard/$wg_client_dev.sock"
  if ((wg_made_run_dir)); then rmdir /var/run/wireguard 2>/dev/null || true; fi
}
