#!/usr/bin/env bash
# The Debian package on a freshly booted Debian 12, used by an ordinary user
# (run by scripts/install-test, which builds the package and the cached root
# file system). Root only.
#
#   install_test.sh DEB BASE_TAR ARCHIVES DEVSERVER RUN_DIR RESULTS_DIR
#
# A fresh copy of BASE_TAR gets the package's dependencies downloaded into
# ARCHIVES (apt's cache, kept between runs), then boots with systemd
# (systemd-nspawn -b) in the client namespace of scripts/devserver-netns,
# where api.tavi.test is the reference server. Inside it: the server's CA
# trusted through update-ca-certificates, `apt-get install ./tavivpn_*.deb`,
# a member of group tavivpn signs in with tavictl (the code from the server's
# outbox), connects (systemd starts tavitunnel.service on the application's
# request, allowed by the package's polkit rule), resolves a service name
# through the guest's systemd-resolved and the tunnel, fetches the demo page,
# disconnects; the desktop application shows its tray item and connects with
# its power button; a non-member is refused; the user signs out and
# `apt-get purge tavivpn` leaves nothing behind. The guest, the namespaces
# and the copy are removed at the end, and anything left fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
deb="$1" base="$2" archives="$3" devserver="$4" run="$5" results="$6"
[ "$(id -u)" -eq 0 ] || { echo "install test: needs root" >&2; exit 1; }

machine=tavi-install
member=alice outsider=bob
email="alice@tavivpn.test"
service_host="www.youtube.com"
debname="$(basename "$deb")"
rootfs="$run/root"
export TAVI_SRV_NS=tavi-inst-srv TAVI_CLIENT_NS=tavi-inst-cli TAVI_DEVSERVER="$devserver"
export TAVI_SRV_STATE="/tmp/tavi-inst-server.$$"
export TAVI_DEVSERVER_ARGS="--retry-after 0"

nspawn_pid="" leader="" login_pid="" checks=0 t0=$SECONDS
pass() { checks=$((checks + 1)); echo "ok $checks - $* ($((SECONDS - t0)) s)"; }
die() { echo "not ok - $*" >&2; exit 1; }
expect_contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected «$2» in: $1"; }

alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

cleanup() {
  local status=$? m
  trap - EXIT
  set +e
  if [ -n "$login_pid" ] && alive "$login_pid"; then kill "$login_pid"; wait "$login_pid" 2>/dev/null; fi
  if [ -n "$leader" ] && alive "$nspawn_pid"; then
    guest journalctl -b --no-pager -o short-monotonic >"$results/guest-journal.log" 2>&1
    ((status)) && echo "install test: the guest's journal is in $results/guest-journal.log" >&2
  fi
  if [ -n "$nspawn_pid" ] && alive "$nspawn_pid"; then
    # SIGTERM to systemd-nspawn halts the guest.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 600); do alive "$nspawn_pid" || break; sleep 0.1; done
    if alive "$nspawn_pid"; then echo "install test: the guest did not halt; killing it" >&2; kill -KILL "$nspawn_pid"; status=1; fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  "$root/scripts/devserver-netns" down >/dev/null 2>&1
  for m in $(awk -v r="$run/" 'index($2, r) == 1 {print $2}' /proc/self/mounts | sort -r); do
    echo "install test: $m was left mounted" >&2; umount -l "$m"; status=1
  done
  rm -rf "$run"
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
  for ns in "$TAVI_SRV_NS" "$TAVI_CLIENT_NS"; do
    if ip netns list | grep -qw "^$ns"; then echo "install test: namespace $ns left behind" >&2; status=1; fi
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Runs a command as root inside the booted guest.
guest() {
  nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@"
}
# Runs a command as USER, started by the guest's systemd (the user's groups,
# no inherited environment).
as_plain() {
  local user="$1"; shift
  guest systemd-run --quiet --uid="$user" --pipe --wait --collect -E LANG=C.UTF-8 -- "$@"
}
# The same inside the user's desktop session: X server, session bus,
# accessibility bus, the login keyring unlocked and a tray host
# (scripts/ui-session). The session folder, keyring and settings with it,
# stays the same from one call to the next, as a desktop login's would.
as_user() {
  local user="$1"; shift
  as_plain "$user" /opt/tavi-test/scripts/ui-session --dir "/home/$user/session" -- "$@"
}

mkdir -p "$results"
rm -rf "$run" "$results"/*
mkdir -p "$run"

# --- a fresh copy, the package's dependencies downloaded --------------------------
mkdir "$rootfs"
tar --numeric-owner --xattrs --xattrs-include='*' -C "$rootfs" -xf "$base"
cp "$deb" "$rootfs/root/$debname"
download="cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only ./$debname"
# (On this machine's network; lists older than the cached copy are fetched
# again only when apt cannot find what they name.)
systemd-nspawn -q --register=no --keep-unit --pipe --as-pid2 -D "$rootfs" -M "$machine-apt" --resolv-conf=replace-host \
  --bind="$archives:/var/cache/apt/archives" \
  sh -c "$download || { apt-get update -q && $download; }" >"$results/apt-download.log" 2>&1 </dev/null ||
  { tail -n 30 "$results/apt-download.log" >&2; die "apt could not download the package's dependencies"; }
rmdir "/run/systemd/nspawn/propagate/$machine-apt" 2>/dev/null || true
rm -f "$rootfs/etc/resolv.conf"
pass "a fresh Debian 12 copy; apt resolved and downloaded the package's dependencies"

# --- the test network, the guest's view of it ------------------------------------
"$root/scripts/devserver-netns" up >"$results/devserver-netns.log"
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  echo "127.0.1.1 $machine"
  echo "172.31.77.1 api.tavi.test"
  echo "172.31.77.3 fallback.tavi.test"
} >"$rootfs/etc/hosts"
mkdir -p "$rootfs/usr/local/share/ca-certificates"
cp "$TAVI_SRV_STATE/tls/ca.crt" "$rootfs/usr/local/share/ca-certificates/tavivpn-test-ca.crt"
# The user's desktop session and the window driver.
mkdir -p "$rootfs/opt/tavi-test/scripts" "$rootfs/opt/tavi-test/tests/ui" "$rootfs/opt/tavi-test/tests/install"
cp "$root/scripts/ui-session" "$rootfs/opt/tavi-test/scripts/"
cp -r "$root/tests/ui/support" "$rootfs/opt/tavi-test/tests/ui/"
cp "$here/gui_phase.py" "$rootfs/opt/tavi-test/tests/install/"

# --- boot ----------------------------------------------------------------------------
# The guest's systemd gets CAP_NET_ADMIN as on a machine of its own (nspawn
# keeps it only for networks it makes itself).
systemd-nspawn -q --register=no --keep-unit -D "$rootfs" -M "$machine" --resolv-conf=off --link-journal=no \
  --network-namespace-path="/run/netns/$TAVI_CLIENT_NS" --capability=CAP_NET_ADMIN --bind="$archives:/var/cache/apt/archives" \
  --console=pipe -b </dev/null >"$results/guest-console.log" 2>&1 &
nspawn_pid=$!
# The guest's PID 1: the process below systemd-nspawn that is pid 1 in its
# own namespace, once it runs systemd inside the copy (before that, nsenter
# would land on this machine).
find_leader() {
  local p q
  for p in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    for q in "$p" $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      if [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$q/status" 2>/dev/null)" = 1 ] &&
         [ "$(cat "/proc/$q/comm" 2>/dev/null)" = systemd ] &&
         [ "$(stat -L -c %d:%i "/proc/$q/root/" 2>/dev/null)" = "$(stat -c %d:%i "$rootfs")" ]; then
        leader=$q
        return 0
      fi
    done
  done
  return 1
}
for _ in $(seq 300); do find_leader && break; alive "$nspawn_pid" || break; sleep 0.1; done
[ -n "$leader" ] || { tail -n 30 "$results/guest-console.log" >&2; die "the guest did not start"; }
# (systemctl cannot connect until the guest's systemd listens.)
deadline=$((SECONDS + 120)) state=""
while ((SECONDS < deadline)); do
  state=$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1) || true
  case "$state" in *"Failed to connect"*) sleep 0.2 ;; *) break ;; esac
done
case "$state" in
  running) ;;
  degraded) guest systemctl --failed --no-legend >&2 ;;
  *) tail -n 30 "$results/guest-console.log" >&2; die "the guest did not finish booting: $state" ;;
esac
pass "the guest booted with systemd as PID 1 ($state) in the test network"

# --- install -----------------------------------------------------------------------------
guest sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$debname" \
  >"$results/apt-install.log" 2>&1 || { tail -n 40 "$results/apt-install.log" >&2; die "apt-get install ./$debname failed"; }
guest update-ca-certificates >>"$results/apt-install.log" 2>&1 || die "update-ca-certificates failed"
[ "$(guest systemctl is-enabled tavitunnel.service)" = enabled ] || die "tavitunnel.service is not enabled"
[ "$(guest systemctl is-active tavitunnel.service)" = inactive ] || die "tavitunnel.service runs before anyone asked"
guest getent group tavivpn >/dev/null || die "no group tavivpn"
[ "$(guest systemctl is-active systemd-resolved.service)" = active ] || die "systemd-resolved is not running"
pass "apt-get install ./$debname: unit enabled (not started), group tavivpn, systemd-resolved running"

guest useradd -m -s /bin/bash -G tavivpn "$member"
guest useradd -m -s /bin/bash "$outsider"

# --- the activation is refused to a non-member ------------------------------------------
# (No polkit agent here: polkit's default for anyone else is a password.)
if out=$(as_user "$outsider" tavictl connect 2>&1); then die "tavictl connect worked for a user outside group tavivpn"; fi
[ "$(guest systemctl is-active tavitunnel.service)" = inactive ] || die "tavitunnel.service started for $outsider"
pass "tavictl connect by a user outside group tavivpn: polkit does not start the service ($(tail -n1 <<<"$out"))"

# --- sign in: the code comes from the server's outbox ---------------------------------------
guest runuser -u "$member" -- mkfifo -m 600 "/home/$member/code"
# Read-write, so that opening it never waits for the writer.
as_user "$member" sh -c "exec tavictl login $email <>/home/$member/code" >"$results/login.log" 2>&1 &
login_pid=$!
code=""
for _ in $(seq 300); do
  code=$(awk -v e="$email" '$1 == e {c = $2} END {print c}' "$TAVI_SRV_STATE/outbox" 2>/dev/null || true)
  [ -n "$code" ] && break
  alive "$login_pid" || break
  sleep 0.1
done
[ -n "$code" ] || { cat "$results/login.log" >&2; die "no code for $email in the server's outbox"; }
printf '%s\n' "$code" >"$rootfs/home/$member/code"
wait "$login_pid" || { cat "$results/login.log" >&2; die "tavictl login failed"; }
expect_contains "$(cat "$results/login.log")" "Вход выполнен: $email" "login"
pass "tavictl login with the e-mailed code, over TLS trusted through the system's CA store"

# --- connect: systemd starts the service on the application's request ---------------------
out=$(as_user "$member" tavictl connect 2>&1) || die "tavictl connect failed: $out"
expect_contains "$out" "Подключено" "connect"
[ "$(guest systemctl is-active tavitunnel.service)" = active ] || die "tavitunnel.service is not running"
addr=$(guest ip -o -4 address show dev tavi0) || die "no tavi0 in the guest"
expect_contains "$addr" "10.77.0.2 peer 10.77.0.1/32" "tavi0"
pass "tavictl connect: polkit let the member start tavitunnel.service; tavi0 is up"

out=$(as_plain "$outsider" tavictl status 2>&1) && die "tavictl status worked for a user outside group tavivpn"
expect_contains "$out" "не входит в группу tavivpn" "status of a non-member"
pass "the running service refuses a user outside group tavivpn"

answer=$(as_plain "$member" resolvectl query --cache=no "$service_host" 2>&1) || die "$service_host not resolved: $answer"
expect_contains "$answer" "198.18.0.80" "resolution"
expect_contains "$answer" "link: tavi0" "resolution"
page=$(as_plain "$member" curl -sS --max-time 10 "http://$service_host/" 2>&1) || die "no page: $page"
expect_contains "$page" "tavi-demo-page" "page"
pass "the guest's systemd-resolved sends $service_host to the tunnel's resolver; the demo page comes through"

out=$(as_user "$member" tavictl disconnect 2>&1) || die "tavictl disconnect failed: $out"
guest ip link show tavi0 >/dev/null 2>&1 && die "tavi0 is still there after disconnect"
guest resolvectl status 2>&1 | grep -q tavi0 && die "systemd-resolved still has tavi0"
pass "tavictl disconnect removes tavi0 and its resolver link"

# --- the desktop application ---------------------------------------------------------------
as_user "$member" env PYTHONPATH=/opt/tavi-test/tests/ui/support \
  /usr/bin/python3 /opt/tavi-test/tests/install/gui_phase.py "/home/$member/gui" || {
    cat "$rootfs/home/$member/gui/tavivpn.log" >&2 2>/dev/null || true; die "the desktop application"; }
cp -r "$rootfs/home/$member/gui/." "$results/"
pass "the desktop application: tray item, Подключено through the power button (screenshot in $results)"

out=$(as_user "$member" tavictl logout 2>&1) || die "tavictl logout failed: $out"
pass "tavictl logout"

# --- purge ----------------------------------------------------------------------------------
guest sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tavivpn" >"$results/apt-purge.log" 2>&1 ||
  { tail -n 30 "$results/apt-purge.log" >&2; die "apt-get purge tavivpn failed"; }
left=$(guest sh -c 'ls -d /lib/systemd/system/tavitunnel.service /usr/lib/systemd/system/tavitunnel.service \
         /etc/systemd/system/*/tavitunnel.service /var/lib/tavivpn /var/lib/private/tavivpn /run/tavivpn \
         /usr/share/polkit-1/rules.d/*tavivpn* /usr/lib/sysusers.d/tavivpn.conf 2>/dev/null; \
       getent group tavivpn; ip -o link show tavi0 2>/dev/null; resolvectl status 2>/dev/null | grep tavi0; \
       systemctl list-units --all --no-legend "tavitunnel*"' || true)
[ -z "$left" ] || die "left after apt-get purge tavivpn: $left"
pass "apt-get purge tavivpn leaves no unit, group, state directory, device or resolver link"
echo "install test: $checks checks passed in $((SECONDS - t0)) s"
