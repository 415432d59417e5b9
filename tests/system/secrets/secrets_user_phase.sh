#!/usr/bin/env bash
# A whole session as a user has it, inside the client namespace with
# tavitunnel running and a keyring open: sign in, connect, transfer,
# disconnect, sign out. The access key and the session token are read from the
# keyring while they exist; afterwards every place they must not be is searched.
set -euo pipefail
srv="$TAVI_SRV_STATE" work="$TAVI_DEMO_WORK" out="$TAVI_SECRETS_OUT"
email="secrets@tavivpn.test"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
. "$root/tests/support/test_steps.sh"
log="$work/user-phase.log"

"$root/scripts/demo-sign-in" --wait 60 "$email" >>"$log" 2>&1 || die "login failed"
key=$(secret-tool lookup service ru.tavivpn.access account private-device)
token=$(secret-tool lookup service ru.tavivpn.access account account-session)
[ ${#key} -eq 64 ] && [ ${#token} -ge 16 ] || die "no access key or session token in the keyring"
# The tails as well: a freed copy loses its first bytes to the allocator.
needles=("$key" "${key:24}" "$token" "${token: -16}")

tavictl connect >>"$log" 2>&1 || die "connect failed"
curl -sS --max-time 30 -o /dev/null "http://www.youtube.com/big.bin" || die "no transfer"
tavictl status >>"$log" 2>&1 || die "status failed"

# While connected: no command line or environment of any process on either
# side holds them.
for ns in "$TAVI_CLIENT_NS" "$TAVI_SRV_NS"; do
  for pid in $(ip netns pids "$ns"); do
    for part in cmdline environ; do
      [ -r "/proc/$pid/$part" ] || continue
      for needle in "${needles[@]}"; do
        if tr '\0' '\n' <"/proc/$pid/$part" | grep -qF -- "$needle"; then
          die "the $part of $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) holds a secret"
        fi
      done
      echo "/proc/$pid/$part" >>"$out/searched"
    done
  done
done

tavictl disconnect >>"$log" 2>&1 || die "disconnect failed"
tavictl logout >>"$log" 2>&1 || die "logout failed"

# The service's memory after the stop.
service=""
for pid in $(ip netns pids "$TAVI_CLIENT_NS"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tavitunnel ] && service=$pid
done
[ -n "$service" ] || die "tavitunnel not found"
where=$(printf '%s\n' "${needles[@]}" | "$TAVI_SECRETS_SCAN" "$service") || die "tavitunnel's memory holds a secret after the stop: $where"
echo "tavitunnel memory" >>"$out/searched"

# Every file the session wrote: the service's state and log, the server's
# state and log, the application's settings and home, tavictl's output.
while IFS= read -r -d '' file; do
  for needle in "${needles[@]}"; do
    grep -qF -- "$needle" "$file" && die "$file holds a secret"
  done
  echo "$file" >>"$out/searched"
done < <(find "$work" "$srv" -type f ! -path "*/keyrings/*" -print0)
echo "secrets: nothing found"
