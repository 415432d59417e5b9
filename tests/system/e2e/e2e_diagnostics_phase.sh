# tavictl why, doctor and report in the end-to-end rig; sourced by
# e2e_user_phase.sh, whose pass/die/expect_contains it uses. Everything it
# changes (/etc/resolv.conf, /etc/nsswitch.conf, /etc/group) is a file of the
# rig's private mount namespace, and is put back.

# Runs COMMAND..., keeping its output in $out and its exit status in $rc.
run() { rc=0; out=$("$@" 2>&1) || rc=$?; }

diagnostics_connected() {
  local work stub_conf
  work=$(mktemp -d)

  run tavictl why www.youtube.com
  [ "$rc" = 0 ] || die "why for a service name exited $rc: $out"
  expect_contains "$out" "Через туннель: сервис «YouTube» (youtube), правило домена youtube.com." "why"
  expect_contains "$out" "systemd-resolved спрашивает через: tavi0, адрес 198.18.0.80." "why"
  expect_contains "$out" "Маршрут адреса: через tavi0." "why"
  run tavictl why --json 'HTTPS://M.VK.COM./feed'
  [ "$rc" = 0 ] || die "why for a Russian service exited $rc: $out"
  expect_contains "$out" '"decision":"russiaService"' "why --json"
  expect_contains "$out" '"agrees":true' "why --json"
  run tavictl why example.org
  [ "$rc" = 0 ] || die "why for a name outside the catalog exited $rc: $out"
  expect_contains "$out" "Напрямую: имени нет в каталоге сервисов." "why outside the catalog"
  run tavictl why 'not a host'
  [ "$rc" = 2 ] || die "why with a bad host exited $rc: $out"
  pass "why: a service through tavi0 as the policy says, a Russian service and a foreign name directly"

  # resolved's stub taken out of /etc/resolv.conf (and glibc not asking
  # resolved either): the policy still says tunnel, the system does not.
  stub_conf=$(cat /etc/resolv.conf)
  echo "nameserver 192.0.2.53" >/etc/resolv.conf
  printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$work/nsswitch.conf"
  mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
  run tavictl why www.youtube.com
  local doctor_out doctor_rc=0
  doctor_out=$(tavictl doctor 2>&1) || doctor_rc=$?
  umount /etc/nsswitch.conf
  echo "$stub_conf" >/etc/resolv.conf
  [ "$rc" = 1 ] || die "why with resolv.conf off the stub exited $rc: $out"
  expect_contains "$out" "Расхождение: политика направляет имя через туннель, а система — напрямую." "why, no stub"
  expect_contains "$out" "Причина: /etc/resolv.conf не указывает на заглушку systemd-resolved" "why, no stub"
  expect_contains "$doctor_out" "✗ /etc/resolv.conf не указывает на заглушку systemd-resolved (nameserver 192.0.2.53)" "doctor, no stub"
  [ "$doctor_rc" = 1 ] || die "doctor with a failed check exited $doctor_rc"
  pass "why reports the disagreement when resolv.conf bypasses resolved's stub (exit 1); doctor's ✗ line says so"

  # Every check of the connected rig (no polkit agent runs here).
  run tavictl doctor
  for line in "✓ Служба туннеля tavitunnel отвечает" "✓ Пользователь root" "✓ systemd-resolved работает" \
              "✓ /etc/resolv.conf указывает на заглушку systemd-resolved (127.0.0.53)" \
              "✓ Связка ключей доступна и разблокирована" "✓ api.tavi.test: TLS, сертификат действителен до" \
              "✓ fallback.tavi.test: TLS" "✓ Каталог сервисов: версия" "✓ Устройство туннеля tavi0" \
              "✓ Маршруты 198.18.0.0/15 и 10.77.0.1 через tavi0" "✓ DNS 10.77.0.1 на tavi0 для" \
              "✗ В сеансе нет агента polkit"; do
    expect_contains "$out" "$line" "doctor"
  done
  pass "doctor: service, resolver, keyring, API over TLS, catalog and the tunnel as set pass; the missing polkit agent is named"

  # A user outside group tavivpn (the group exists in this namespace's copy
  # of /etc/group).
  cp /etc/group "$work/group"
  grep -q '^tavivpn:' "$work/group" || echo "tavivpn:x:60999:" >>"$work/group"
  mount --bind "$work/group" /etc/group
  mkdir -m 777 "$work/nobody"
  run setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/nobody" XDG_CONFIG_HOME="$work/nobody" XDG_RUNTIME_DIR="$work/nobody" \
    tavictl doctor
  umount /etc/group
  [ "$rc" = 1 ] || die "doctor outside the group exited $rc: $out"
  expect_contains "$out" "✗ Пользователь nobody не входит в группу tavivpn — sudo usermod -aG tavivpn nobody" "doctor, outside the group"
  expect_contains "$out" "✗ Служба туннеля tavitunnel недоступна — Нет доступа к службе туннеля TaviVPN" "doctor, outside the group"
  pass "doctor for a user outside tavivpn: the group and the refused service, each with what to do"

  # The report, with this machine's secrets in the keyring and the account's address.
  local access_key session_token
  access_key=$(secret-tool lookup service ru.tavivpn.access account private-device)
  session_token=$(secret-tool lookup service ru.tavivpn.access account account-session)
  [ -n "$access_key" ] && [ -n "$session_token" ] || die "no access key or session token in the keyring"
  run tavictl report "$work/report.tar.gz"
  [ "$rc" = 0 ] || die "report exited $rc: $out"
  mkdir "$work/unpacked"
  tar -xzf "$work/report.tar.gz" -C "$work/unpacked"
  for file in doctor.txt status.json versions.txt catalog.txt tavitunnel.log tavivpn.log; do
    [ -s "$work/unpacked/tavivpn-report/$file" ] || die "the report lacks $file"
  done
  expect_contains "$(cat "$work/unpacked/tavivpn-report/status.json")" '"status": "connected"' "report status"
  expect_contains "$(cat "$work/unpacked/tavivpn-report/doctor.txt")" "✓ Устройство туннеля tavi0" "report doctor"
  # (The patterns go to grep through a pipe of the shell's own printf, never
  # on a command line.)
  ! grep -rqiF -f <(printf '%s\n' "$access_key" "$session_token" "$email") "$work/unpacked" ||
    die "the report carries a secret or the address"
  ! zcat "$work/report.tar.gz" | grep -qiF -f <(printf '%s\n' "$access_key" "$session_token" "$email") ||
    die "the archive carries a secret or the address"
  pass "report: doctor, status, versions, catalog and logs in a tar.gz without the access key, the session token or the address"
  rm -rf "$work"
}

# After sign-out: systemd-resolved and then the service stopped, each named
# by doctor. Both are the rig's own processes, and nothing runs after this.
diagnostics_stopped() {
  kill "$TAVI_RESOLVED_PID"
  local start=$SECONDS
  while kill -0 "$TAVI_RESOLVED_PID" 2>/dev/null && ((SECONDS - start < 30)); do sleep 0.1; done
  run tavictl doctor
  [ "$rc" = 1 ] || die "doctor with resolved stopped exited $rc: $out"
  expect_contains "$out" "✗ systemd-resolved не работает: раздельный DNS туннеля невозможен — sudo systemctl enable --now systemd-resolved.service" "doctor, resolved stopped"
  pass "doctor with systemd-resolved stopped names it and what to do"

  local service_pid
  service_pid=$(cat "$TAVI_DEMO_WORK/tavitunnel.pid")
  kill "$service_pid"
  start=$SECONDS
  while kill -0 "$service_pid" 2>/dev/null && ((SECONDS - start < 30)); do sleep 0.1; done
  run tavictl doctor
  [ "$rc" = 1 ] || die "doctor with the service stopped exited $rc: $out"
  expect_contains "$out" "✗ Служба туннеля tavitunnel недоступна — Служба туннеля TaviVPN не запущена" "doctor, service stopped"
  expect_contains "$out" "sudo systemctl start tavitunnel.service" "doctor, service stopped"
  pass "doctor with the service stopped names it and what to do"
}
