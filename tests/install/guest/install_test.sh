#!/usr/bin/env bash
# The Debian package on a freshly booted Debian 12, installed from the
# reference server's apt repository and updated there, used by an ordinary
# user (run by scripts/install-test, which builds the packages and the cached
# root file system). Root only.
#
#   install_test.sh DEBS KEY_DIR BASE_TAR ARCHIVES DEVSERVER RUN_DIR RESULTS_DIR
#
# DEBS holds three packages of one build at increasing versions N, N+1, N+2;
# KEY_DIR the key pair of scripts/apt-test-key whose public half they ship.
# A fresh copy of BASE_TAR gets the package's dependencies downloaded into
# ARCHIVES (apt's cache, kept between runs), then boots with systemd
# (systemd-nspawn -b) in the client namespace of scripts/devserver-netns,
# where api.tavi.test is the reference server and https://api.tavi.test/apt/
# its apt repository (scripts/repo, signed with KEY_DIR's key). Inside it:
# the repository added as the README says (its key and sources file), then
# `apt-get install tavivpn`; the server's CA trusted through
# update-ca-certificates; a member of group tavivpn signs in with tavictl (the
# code from the server's outbox), connects (systemd starts tavitunnel.service
# on the application's request, allowed by the package's polkit rule),
# resolves a service name through the guest's systemd-resolved and the
# tunnel, fetches the demo page, disconnects; a non-member is refused. Then
# the desktop application, connected with its power button, is updated to
# N+1 through the guest's PackageKit (apt backend): held back while
# connected, installed after the user disconnects, relaunched, and
# tavitunnel runs the new binary. With the tunnel up, `apt-get upgrade` to N+2
# from a root shell leaves the tunnel up until the user disconnects; then the
# new service runs. A repository signed with another key, and one whose
# Packages index was changed after signing, are refused by apt, and the
# application shows PackageKit's failure text. The user signs out and
# `apt-get purge tavivpn` leaves nothing behind. The guest, the namespaces
# and the copy are removed at the end, and anything left fails the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
debs="$1" keys="$2" base="$3" archives="$4" devserver="$5" run="$6" results="$7"
[ "$(id -u)" -eq 0 ] || { echo "install test: needs root" >&2; exit 1; }

machine=tavi-install
member=alice outsider=bob
email="alice@tavivpn.test"
service_host="www.youtube.com"
rootfs="$run/root"
export TAVI_SRV_NS=tavi-inst-srv TAVI_CLIENT_NS=tavi-inst-cli TAVI_DEVSERVER="$devserver"
export TAVI_SRV_STATE="/tmp/tavi-inst-server.$$"
export TAVI_DEVSERVER_ARGS="--retry-after 0"

nspawn_pid="" leader="" login_pid="" checks=0 t0=$SECONDS
pass() { checks=$((checks + 1)); echo "ok $checks - $* ($((SECONDS - t0)) s)"; }
die() { echo "not ok - $*" >&2; exit 1; }
expect_contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected «$2» in: $1"; }

# The three packages, oldest first.
mapfile -t packages < <(for f in "$debs"/tavivpn_*.deb; do echo "$(dpkg-deb -f "$f" Version) $f"; done |
                        sort -k1,1V | awk '{print $2}')
((${#packages[@]} == 3)) || { echo "install test: $debs does not hold three packages" >&2; exit 1; }
versions=()
for f in "${packages[@]}"; do versions+=("$(dpkg-deb -f "$f" Version)"); done
dpkg --compare-versions "${versions[0]}" lt "${versions[1]}" && dpkg --compare-versions "${versions[1]}" lt "${versions[2]}" ||
  { echo "install test: the versions ${versions[*]} do not increase" >&2; exit 1; }
repo_log="$results/repository.log"

alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

cleanup() {
  local status=$? m
  trap - EXIT
  set +e
  if [ -n "$login_pid" ] && alive "$login_pid"; then kill "$login_pid"; wait "$login_pid" 2>/dev/null; fi
  if [ -n "${gui_pid:-}" ] && alive "$gui_pid"; then kill "$gui_pid"; wait "$gui_pid" 2>/dev/null; fi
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
  # (apt and PackageKit in the guest download ours into the shared cache.)
  rm -f "$archives"/tavivpn_*.deb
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
rm -f "$archives"/tavivpn_*.deb
cp "${packages[0]}" "$rootfs/root/"
# The dependencies (the guest has no way to the mirror), and the rest of the
# copy brought up to date with apt's lists when they had to be fetched again.
download="cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only ./$(basename "${packages[0]}")"
systemd-nspawn -q --register=no --keep-unit --pipe --as-pid2 -D "$rootfs" -M "$machine-apt" --resolv-conf=replace-host \
  --bind="$archives:/var/cache/apt/archives" \
  sh -c "{ $download || { apt-get update -q && $download; }; } && DEBIAN_FRONTEND=noninteractive apt-get dist-upgrade -y -q" \
  >"$results/apt-download.log" 2>&1 </dev/null ||
  { tail -n 30 "$results/apt-download.log" >&2; die "apt could not download the package's dependencies"; }
rmdir "/run/systemd/nspawn/propagate/$machine-apt" 2>/dev/null || true
rm -f "$rootfs/etc/resolv.conf" "$rootfs/root/$(basename "${packages[0]}")" "$archives"/tavivpn_*.deb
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
# The test server's certificate comes from a private CA: apt (and PackageKit's
# apt) trust it for that host, as the whole system does once
# ca-certificates, a dependency of the package, is there.
echo 'Acquire::https::api.tavi.test::CaInfo "/usr/local/share/ca-certificates/tavivpn-test-ca.crt";' \
  >"$rootfs/etc/apt/apt.conf.d/60tavivpn-test-ca"
repo="$TAVI_SRV_STATE/apt"
# publish KEY_DIR DEB...: the server's repository holds these packages, signed with that key.
publish() {
  local keydir="$1"; shift
  rm -rf "$run/published"
  mkdir "$run/published"
  cp "$@" "$run/published/"
  "$root/scripts/repo" --key "$(cat "$keydir/fingerprint")" --gnupghome "$keydir/gnupg" "$run/published" "$repo" \
    >>"$repo_log" 2>&1 || { tail -n 20 "$repo_log" >&2; die "scripts/repo failed"; }
}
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
# A machine on a network has a default route (PackageKit counts a machine
# without one as offline); the server's end forwards nothing.
guest ip route add default via 172.31.77.1 || die "no default route in the guest"
pass "the guest booted with systemd as PID 1 ($state) in the test network"

# --- install from the repository ---------------------------------------------------
publish "$keys" "${packages[0]}"
# As the README's Install section says: the key and the sources file from the
# repository, then apt.
ca=/usr/local/share/ca-certificates/tavivpn-test-ca.crt
guest sh -c "curl -fsS --cacert $ca -o /usr/share/keyrings/tavivpn-archive-keyring.asc https://api.tavi.test/apt/key.asc &&
             curl -fsS --cacert $ca -o /etc/apt/sources.list.d/tavivpn.sources https://api.tavi.test/apt/tavivpn.sources" \
  >"$results/apt-install.log" 2>&1 || { cat "$results/apt-install.log" >&2; die "the repository's key and sources file did not download"; }
# (The Debian mirror is out of the guest's reach: apt keeps the lists it has.)
guest apt-get update -q >>"$results/apt-install.log" 2>&1 || true
grep -qE "^(Get|Hit):[0-9]+ https://api.tavi.test/apt stable InRelease" "$results/apt-install.log" ||
  { tail -n 30 "$results/apt-install.log" >&2; die "apt-get update did not read https://api.tavi.test/apt"; }
guest sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q tavivpn" >>"$results/apt-install.log" 2>&1 ||
  { tail -n 40 "$results/apt-install.log" >&2; die "apt-get install tavivpn failed"; }
installed() { guest dpkg-query -W -f '${Version}' tavivpn; }
[ "$(installed)" = "${versions[0]}" ] || die "apt installed $(installed), not ${versions[0]}"
grep -qF "https://api.tavi.test/apt stable/main amd64 tavivpn amd64 ${versions[0]}" "$results/apt-install.log" ||
  die "apt did not fetch tavivpn ${versions[0]} from the repository"
guest dpkg -S /etc/apt/sources.list.d/tavivpn.sources >/dev/null || die "the package does not own its sources file"
guest update-ca-certificates >>"$results/apt-install.log" 2>&1 || die "update-ca-certificates failed"
# The Debian mirror is out of the guest's reach, and a refresh that cannot
# reach a source fails (PackageKit says so, as apt-get update warns): from
# here on the guest's apt knows only the TaviVPN repository, which the
# package's dependencies, all installed now, do not need.
guest mv /etc/apt/sources.list /etc/apt/sources.list.mirror
[ "$(guest systemctl is-enabled tavitunnel.service)" = enabled ] || die "tavitunnel.service is not enabled"
[ "$(guest systemctl is-active tavitunnel.service)" = inactive ] || die "tavitunnel.service runs before anyone asked"
guest getent group tavivpn >/dev/null || die "no group tavivpn"
[ "$(guest systemctl is-active systemd-resolved.service)" = active ] || die "systemd-resolved is not running"
pass "apt-get install tavivpn from https://api.tavi.test/apt: ${versions[0]}; unit enabled (not started), group tavivpn, systemd-resolved running"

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

# --- the service runs without root -------------------------------------------------------------
# As user tavitunnel with CAP_NET_ADMIN alone (bit 12); resolved took its link
# settings above because the package's polkit rule grants that user those
# actions. Anyone else calling the same methods on tavi0 is refused.
pid=$(guest systemctl show -p MainPID --value tavitunnel.service)
tunnel_uid=$(guest id -u tavitunnel) || die "no user tavitunnel"
status=$(guest cat "/proc/$pid/status")
[ "$(awk '/^Uid:/ {print $2 $3 $4 $5}' <<<"$status")" = "$tunnel_uid$tunnel_uid$tunnel_uid$tunnel_uid" ] ||
  die "tavitunnel (pid $pid) does not run as tavitunnel ($tunnel_uid): $(grep '^Uid:' <<<"$status")"
[ "$(awk '/^CapEff:/ {print $2}' <<<"$status")" = 0000000000001000 ] ||
  die "tavitunnel's effective capabilities are not CAP_NET_ADMIN alone: $(grep '^Cap' <<<"$status")"
ifindex=$(guest ip -o link show dev tavi0 | cut -d: -f1)
[ -n "$ifindex" ] || die "no index for tavi0"
resolve1() {
  as_plain "$outsider" busctl call org.freedesktop.resolve1 /org/freedesktop/resolve1 org.freedesktop.resolve1.Manager "$@" 2>&1
}
for call in "SetLinkDNS ia(iay) $ifindex 1 2 4 10 0 0 9" "SetLinkDomains ia(sb) $ifindex 1 attacker.test false" \
            "SetLinkDefaultRoute ib $ifindex true" "RevertLink i $ifindex"; do
  # shellcheck disable=SC2086
  out=$(resolve1 $call) && die "systemd-resolved took ${call%% *} on tavi0 from $outsider"
  grep -qiE "access denied|authentication required|not authorized|permission" <<<"$out" ||
    die "${call%% *} by $outsider failed otherwise: $out"
done
expect_contains "$(guest resolvectl domain tavi0)" "~youtube.com" "tavi0's domains after the refused calls"
exposure=$(guest systemd-analyze security tavitunnel.service 2>&1 | sed -n 's/.*Overall exposure level for tavitunnel.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || die "systemd-analyze security tavitunnel.service gave no exposure level"
# (The README's Install section gives the figure.)
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.8) }' || die "systemd-analyze security rates tavitunnel.service at $exposure, above 1.8"
pass "tavitunnel runs as user tavitunnel (uid $tunnel_uid) with CAP_NET_ADMIN alone (systemd-analyze security: $exposure); $outsider's SetLinkDNS, SetLinkDomains, SetLinkDefaultRoute and RevertLink on tavi0 are refused"

out=$(as_user "$member" tavictl disconnect 2>&1) || die "tavictl disconnect failed: $out"
guest ip link show tavi0 >/dev/null 2>&1 && die "tavi0 is still there after disconnect"
guest journalctl -q -o cat -u tavitunnel.service | grep -iE "access denied|authentication required" &&
  die "systemd-resolved refused the service a call (its journal above)"
guest resolvectl status 2>&1 | grep -q tavi0 && die "systemd-resolved still has tavi0"
pass "tavictl disconnect removes tavi0 and its resolver link"

# --- the tunnel service's binary ------------------------------------------------------------
service_pid() { guest systemctl show -p MainPID --value tavitunnel.service; }
# Waits (up to three minutes) until tavitunnel.service runs the installed
# binary of VERSION under a pid other than NOT_PID; prints the pid.
wait_for_new_service() {
  local version="$1" not_pid="$2" pid exe
  for _ in $(seq 900); do
    pid=$(service_pid)
    if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$not_pid" ]; then
      exe=$(guest readlink "/proc/$pid/exe" 2>/dev/null || true)
      if [ -n "$exe" ] && [[ "$exe" != *"(deleted)" ]] &&
         guest journalctl -q -o cat -u tavitunnel.service "_PID=$pid" 2>/dev/null | grep -qF "tavitunnel $version listening on"; then
        echo "$pid"
        return 0
      fi
    fi
    sleep 0.2
  done
  echo "install test: tavitunnel.service runs pid ${pid:-none} ($(guest readlink "/proc/${pid:-0}/exe" 2>&1)), not the binary of $version" >&2
  return 1
}

# Runs gui_phase.py MODE ARGS... as the member in the desktop session, in the
# background (its pid in gui_pid); its output goes to $results/gui-MODE.log.
gui_out="/home/$member/gui"
gui_pid=""
gui_start() {
  local mode="$1"
  as_user "$member" env PYTHONPATH=/opt/tavi-test/tests/ui/support \
    /usr/bin/python3 /opt/tavi-test/tests/install/gui_phase.py "$@" >"$results/gui-$mode.log" 2>&1 &
  gui_pid=$!
}
gui_wait() {
  local mode="$1" status=0
  wait "$gui_pid" || status=$?
  gui_pid=""
  cat "$results/gui-$mode.log"
  cp -r "$rootfs$gui_out/." "$results/" 2>/dev/null || true
  ((status == 0)) || { cat "$rootfs$gui_out"/tavivpn*.log >&2 2>/dev/null || true; die "the desktop application ($mode)"; }
}
guest runuser -u "$member" -- mkdir -p "$gui_out"

# --- an update through the application: held back while connected -------------------------
gui_start update "$gui_out" "${versions[0]}" "${versions[1]}"
for _ in $(seq 1800); do [ -f "$rootfs$gui_out/connected" ] && break; alive "$gui_pid" || break; sleep 0.1; done
if [ -f "$rootfs$gui_out/connected" ]; then
  guest ip link show tavi0 >/dev/null 2>&1 || die "the application says Подключено, but there is no tavi0"
  publish "$keys" "${packages[0]}" "${packages[1]}"
  touch "$rootfs$gui_out/published"
fi
gui_wait update
backend=$(guest busctl get-property org.freedesktop.PackageKit /org/freedesktop/PackageKit org.freedesktop.PackageKit BackendName |
          sed -e 's/^s "//' -e 's/"$//')
[ "$backend" = apt ] || die "PackageKit runs the backend $backend, not apt's"
[ "$(installed)" = "${versions[1]}" ] || die "dpkg has $(installed) after the update, not ${versions[1]}"
pid=$(wait_for_new_service "${versions[1]}" "") || die "tavitunnel does not run the new binary"
pass "updated through the application and PackageKit ($backend backend): held back while connected, installed after disconnecting, relaunched; tavitunnel runs ${versions[1]} (pid $pid; screenshots in $results)"

# --- apt-get upgrade from a root shell while the tunnel is up ------------------------------
out=$(as_user "$member" tavictl connect 2>&1) || die "tavictl connect failed: $out"
expect_contains "$out" "Подключено" "connect before the upgrade"
before=$(service_pid)
publish "$keys" "${packages[@]}"
guest apt-get update -q >"$results/apt-upgrade.log" 2>&1 || true
guest sh -c "DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -q" >>"$results/apt-upgrade.log" 2>&1 ||
  { tail -n 30 "$results/apt-upgrade.log" >&2; die "apt-get upgrade failed"; }
[ "$(installed)" = "${versions[2]}" ] || die "apt-get upgrade left $(installed), not ${versions[2]}"
[ "$(service_pid)" = "$before" ] || die "the upgrade replaced the running tunnel service"
[[ "$(guest readlink "/proc/$before/exe")" == *"(deleted)" ]] || die "the running service's binary was not replaced"
guest ip link show tavi0 >/dev/null 2>&1 || die "tavi0 went with the upgrade"
out=$(as_user "$member" tavictl status 2>&1) || die "tavictl status failed after the upgrade: $out"
expect_contains "$out" "Подключено" "status after the upgrade"
page=$(as_plain "$member" curl -sS --max-time 10 "http://$service_host/" 2>&1) || die "no page after the upgrade: $page"
expect_contains "$page" "tavi-demo-page" "page after the upgrade"
pass "apt-get upgrade to ${versions[2]} with the tunnel up: the running service (pid $before) keeps the tunnel; the demo page still comes through"
out=$(as_user "$member" tavictl disconnect 2>&1) || die "tavictl disconnect failed: $out"
pid=$(wait_for_new_service "${versions[2]}" "$before") || die "the new service did not start after the tunnel ended"
pass "after tavictl disconnect the old service ends and systemd starts ${versions[2]} (pid $pid)"

# --- repositories apt must refuse ---------------------------------------------------------------
# refused NAME PATTERN: apt-get update and the application's check both fail
# with apt's reason.
refused() {
  local name="$1" pattern="$2"
  guest apt-get update -q >"$results/apt-$name.log" 2>&1 || true
  grep -qE "$pattern" "$results/apt-$name.log" || { tail -n 20 "$results/apt-$name.log" >&2; die "apt-get update did not refuse ($name)"; }
  gui_start refused "$gui_out" "$name"
  gui_wait refused
  grep -qE "$pattern" "$rootfs$gui_out/$name.txt" ||
    die "the application's failure notice does not carry apt's reason ($name): $(cat "$rootfs$gui_out/$name.txt")"
  [ "$(installed)" = "${versions[2]}" ] || die "dpkg has $(installed) after a refused repository"
}
# apt's error line in the application's failure notice.
shown() { grep -m1 '^E:' "$rootfs$gui_out/$1.txt" | cut -c1-160; }
"$root/scripts/apt-test-key" "$run/other-key" "Somebody else" >/dev/null
publish "$run/other-key" "${packages[@]}"
refused other-key "NO_PUBKEY|not signed|signatures couldn't be verified"
pass "a repository signed with another key: apt refuses it; the application shows «$(shown other-key)»"
# (A Packages index apt does not have yet, else it need not fetch it.)
publish "$keys" "${packages[1]}" "${packages[2]}"
index="$repo/dists/stable/main/binary-amd64"
sed -i "s/^Version: ${versions[2]}\$/Version: 9.9.9/" "$index/Packages"
grep -q '^Version: 9.9.9$' "$index/Packages" || die "the index was not changed"
gzip -9n -c "$index/Packages" >"$index/Packages.gz"
refused tampered "Hash Sum mismatch|File has unexpected size"
pass "a Packages index changed after signing: apt refuses it; the application shows «$(shown tampered)»"

out=$(as_user "$member" tavictl logout 2>&1) || die "tavictl logout failed: $out"
pass "tavictl logout"

# --- purge ----------------------------------------------------------------------------------
guest sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tavivpn" >"$results/apt-purge.log" 2>&1 ||
  { tail -n 30 "$results/apt-purge.log" >&2; die "apt-get purge tavivpn failed"; }
left=$(guest sh -c 'ls -d /lib/systemd/system/tavitunnel.service /usr/lib/systemd/system/tavitunnel.service \
         /etc/systemd/system/*/tavitunnel.service /var/lib/tavivpn /var/lib/private/tavivpn /run/tavivpn \
         /usr/share/polkit-1/rules.d/*tavivpn* /usr/lib/sysusers.d/tavivpn.conf \
         /etc/apt/sources.list.d/tavivpn.sources /usr/share/keyrings/tavivpn-archive-keyring.asc 2>/dev/null; \
       getent group tavivpn; getent passwd tavitunnel; ip -o link show tavi0 2>/dev/null; resolvectl status 2>/dev/null | grep tavi0; \
       systemctl list-units --all --no-legend "tavitunnel*"' || true)
[ -z "$left" ] || die "left after apt-get purge tavivpn: $left"
pass "apt-get purge tavivpn leaves no unit, user, group, state directory, device, resolver link or apt source"
echo "install test: $checks checks passed in $((SECONDS - t0)) s"
