#!/usr/bin/env bash
# Builds tavivpn_<version>_<arch>.deb from the build tree BUILD (installed
# under /usr, as the product is) and checks it: the control data and
# dependencies, every file the product needs and no reference server, the
# maintainer scripts, lintian with no error or warning, the unpacked unit and
# desktop entry pointing at files that exist, the man pages and the bash
# completion naming what the programs say they do, the AppStream entry valid,
# and the apt source of its updates (its key, a configuration file).
#
#   package_test.sh BUILD
set -euo pipefail
build="$(cd "$1" && pwd)"
work=$(mktemp -d /tmp/tavi-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_line() {  # expect_line WHAT FILE REGEX
  grep -Eq -- "$3" "$2" || fail "$1: no line matching '$3'"
}

echo "== cpack"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
   -D CPACK_PACKAGING_INSTALL_PREFIX=/usr) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
shopt -s nullglob
debs=("$work"/out/tavivpn_*_*.deb)
[ ${#debs[@]} -eq 1 ] || { ls -l "$work/out" >&2; echo "expected one tavivpn_<version>_<arch>.deb" >&2; exit 1; }
deb="${debs[0]}"
arch=$(dpkg --print-architecture)
[[ "$(basename "$deb")" =~ ^tavivpn_[0-9][^_]*_${arch}\.deb$ ]] || fail "file name $(basename "$deb")"
echo "built $(basename "$deb")"

echo "== control"
dpkg-deb --field "$deb" >"$work/control"
cat "$work/control"
expect_line control "$work/control" '^Package: tavivpn$'
expect_line control "$work/control" "^Architecture: ${arch}$"
expect_line control "$work/control" '^Section: net$'
expect_line control "$work/control" '^Description: split-tunnel VPN client$'
for dep in 'libqt6core6' 'libqt6dbus6' 'libqt6widgets6' 'libqt6quick6' 'libsystemd0' 'libssl3' 'libstdc\+\+6' \
           'libc6' 'systemd-resolved' 'systemd([ ,(]|$)'; do
  expect_line "Depends" "$work/control" "^Depends: (.*[ ,])?${dep}"
done
expect_line "Recommends" "$work/control" '^Recommends: (.*[ ,])?qt6-wayland([ ,]|$)'
dpkg-deb --ctrl-tarfile "$deb" | tar -t >"$work/control-files"
for script in postinst prerm postrm; do
  expect_line "control files" "$work/control-files" "^\\./${script}$"
done
mkdir "$work/control-dir" && dpkg-deb --control "$deb" "$work/control-dir"
expect_line postinst "$work/control-dir/postinst" 'systemd-sysusers .*tavivpn\.conf'
expect_line postinst "$work/control-dir/postinst" "deb-systemd-helper enable 'tavitunnel\\.service'"
expect_line postinst "$work/control-dir/postinst" 'systemctl --system daemon-reload'
expect_line postrm "$work/control-dir/postrm" "deb-systemd-helper purge 'tavitunnel\\.service'"
expect_line postrm "$work/control-dir/postrm" 'groupdel tavivpn'
expect_line postrm "$work/control-dir/postrm" 'userdel tavitunnel'
# An upgrade reloads a running service (it exits for the new binary once no
# tunnel is up); it never restarts it.
expect_line postinst "$work/control-dir/postinst" "deb-systemd-invoke try-reload-or-restart 'tavitunnel\\.service'"
if grep -E "[[:space:]](restart|try-restart|stop) '?tavitunnel" "$work/control-dir/postinst"; then
  fail "postinst restarts tavitunnel.service"
fi
expect_line conffiles "$work/control-dir/conffiles" '^/etc/apt/sources\.list\.d/tavivpn\.sources$'
expect_line conffiles "$work/control-dir/conffiles" '^/etc/xdg/autostart/tavivpn\.desktop$'
for script in postinst prerm postrm; do sh -n "$work/control-dir/$script" || fail "$script: syntax"; done

echo "== contents"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/tavivpn /usr/bin/tavictl /usr/sbin/tavitunnel \
            /usr/lib/systemd/system/tavitunnel.service /usr/lib/sysusers.d/tavivpn.conf \
            /usr/share/applications/tavivpn.desktop /etc/xdg/autostart/tavivpn.desktop \
            /usr/share/icons/hicolor/scalable/apps/tavivpn.svg /usr/share/icons/hicolor/48x48/apps/tavivpn.png \
            /usr/share/icons/hicolor/256x256/apps/tavivpn.png \
            /usr/share/tavivpn/TaviCore_TaviCore.bundle/catalog.json \
            /usr/share/doc/tavivpn/copyright /usr/share/doc/tavivpn/changelog.gz \
            /usr/share/man/man1/tavictl.1.gz /usr/share/man/man1/tavivpn.1.gz /usr/share/man/man8/tavitunnel.8.gz \
            /usr/share/bash-completion/completions/tavictl /usr/share/metainfo/ru.tavivpn.tavivpn.metainfo.xml \
            /etc/apt/sources.list.d/tavivpn.sources /usr/share/keyrings/tavivpn-archive-keyring.asc; do
  grep -qx -- "$path" "$work/contents" || fail "missing $path"
done
if grep -i devserver "$work/contents"; then fail "the reference server is in the package"; fi
if grep -E '^/usr/local|_CPack_Packages' "$work/contents"; then fail "paths outside the package prefix"; fi

echo "== lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E: ' "$work/lintian"; then fail "lintian reports errors"; fi
if grep -q '^W: ' "$work/lintian"; then fail "lintian reports warnings"; fi

echo "== unpacked"
root="$work/root"
dpkg -x "$deb" "$root"
unit="$root/usr/lib/systemd/system/tavitunnel.service"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
binary=${exec_start%% *}
[ "$binary" = /usr/sbin/tavitunnel ] || fail "ExecStart names '$binary'"
[ -x "$root$binary" ] || fail "ExecStart's $binary is not in the package"
expect_line unit "$unit" '^WantedBy=multi-user\.target$'
expect_line sysusers "$root/usr/lib/sysusers.d/tavivpn.conf" '^g tavivpn -$'
expect_line sysusers "$root/usr/lib/sysusers.d/tavivpn.conf" '^u tavitunnel - .* /var/lib/tavivpn /usr/sbin/nologin$'
expect_line unit "$unit" '^User=tavitunnel$'
expect_line unit "$unit" '^AmbientCapabilities=CAP_NET_ADMIN$'
desktop="$root/usr/share/applications/tavivpn.desktop"
exec_name=$(sed -n 's/^Exec=//p' "$desktop"); exec_name=${exec_name%% *}
[ -x "$root/usr/bin/$exec_name" ] || fail "desktop entry's Exec=$exec_name is not in /usr/bin"
expect_line autostart "$root/etc/xdg/autostart/tavivpn.desktop" '^Exec=tavivpn --tray$'
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "desktop entry's Icon=$icon has no icon"
for binary in usr/bin/tavivpn usr/bin/tavictl usr/sbin/tavitunnel; do
  file "$root/$binary" | grep -q 'stripped' || fail "$binary"
  file "$root/$binary" | grep -q 'not stripped' && fail "$binary is not stripped"
done

echo "== manners"
version=$(sed -n 's/^Version: //p' "$work/control")
for page in usr/share/man/man1/tavictl.1.gz usr/share/man/man1/tavivpn.1.gz usr/share/man/man8/tavitunnel.8.gz; do
  th=$(zcat "$root/$page" | grep '^\.TH ')
  [[ "$th" == *"\"TaviVPN $version\""* ]] || fail "$page: the version is not $version: $th"
  # groff's own complaints, as man(1) would show them.
  warnings=$(zcat "$root/$page" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z 2>&1) || fail "$page: groff failed"
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# The commands of `tavictl help`, the man page's COMMANDS and the completion.
tavictl=$(find "$build" -path '*/tavictl/tavictl' -type f -executable | head -n1)
tavitunnel=$(find "$build" -path '*/tunnel/tavitunnel' -type f -executable | head -n1)
[ -n "$tavictl" ] && [ -n "$tavitunnel" ] || fail "no built tavictl or tavitunnel in $build"
if [ -n "$tavictl" ] && [ -n "$tavitunnel" ]; then
  # (Their output, whatever a sanitizer build says at exit.)
  help_text=$("$tavictl" help 2>/dev/null || true)
  flags_text=$("$tavitunnel" --help 2>/dev/null || true)
  help_commands=$(awk '/^  [a-z]/ {print $1}' <<<"$help_text" | sort)
  [ -n "$help_commands" ] || fail "tavictl help lists no commands"
  man_commands=$(zcat "$root/usr/share/man/man1/tavictl.1.gz" |
    awk '/^\.SH COMMANDS/ {on = 1; next} /^\.SH/ {on = 0} on && prev == ".TP" {print $2} {prev = $0}' |
    grep -vx help | sort)
  [ "$help_commands" = "$man_commands" ] || fail "tavictl(1) commands differ from tavictl help: $(diff <(echo "$help_commands") <(echo "$man_commands") | tr '\n' ' ')"
  completion_commands=$(sed -n 's/^ *local commands="\(.*\)"$/\1/p' "$root/usr/share/bash-completion/completions/tavictl" |
    tr ' ' '\n' | grep -vx help | sort)
  [ "$help_commands" = "$completion_commands" ] || fail "the completion's commands differ from tavictl help"
  # Completion as bash does it, with bash-completion's helpers.
  got=$(bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" || exit 1
    complete() { COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tavictl
                 echo "${COMPREPLY[*]}"; }
    complete tavictl co; complete tavictl connect --server ""; complete tavictl help d' _ \
    "$root/usr/share/bash-completion/completions/tavictl" 2>&1)
  [ "$got" = $'connect\nauto de-1 pl-1 us-1\ndisconnect devices doctor' ] || fail "bash completion of tavictl: $got"
  # Every flag of `tavitunnel --help` is in tavitunnel(8).
  [ -n "$flags_text" ] || fail "tavitunnel --help says nothing"
  for flag in $(grep -o -- '--[a-z-]*' <<<"$flags_text" | sort -u); do
    zcat "$root/usr/share/man/man8/tavitunnel.8.gz" | sed 's/\\-/-/g' | grep -qF -- "$flag" || fail "tavitunnel(8) lacks $flag"
  done
fi
metainfo="$root/usr/share/metainfo/ru.tavivpn.tavivpn.metainfo.xml"
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream" 2>&1 || { cat "$work/appstream"; fail "appstreamcli validate"; }
grep -q "^[EWIP]: " "$work/appstream" && { cat "$work/appstream"; fail "appstreamcli validate has remarks"; }
expect_line metainfo "$metainfo" "<release version=\"$version\""
expect_line metainfo "$metainfo" '<launchable type="desktop-id">tavivpn\.desktop</launchable>'

echo "== apt source"
sources="$root/etc/apt/sources.list.d/tavivpn.sources"
cat "$sources"
expect_line sources "$sources" '^Types: deb$'
expect_line sources "$sources" '^URIs: https://api\.tavi\.test/apt$'
expect_line sources "$sources" '^Suites: stable$'
expect_line sources "$sources" '^Components: main$'
expect_line sources "$sources" "^Architectures: ${arch}\$"
signed_by=$(sed -n 's/^Signed-By: //p' "$sources")
[ "$signed_by" = /usr/share/keyrings/tavivpn-archive-keyring.asc ] || fail "Signed-By: $signed_by"
[ -f "$root$signed_by" ] || fail "the package lacks its Signed-By key $signed_by"
# The key of this build (a test tree's throw-away key) and nothing secret.
if [ -f "$build/apt-test-key/public.asc" ]; then
  cmp -s "$build/apt-test-key/public.asc" "$root$signed_by" || fail "the shipped key is not the build's key"
fi
grep -q 'PRIVATE KEY' "$root$signed_by" && fail "the shipped key file holds a private key"
mkdir -m 700 "$work/gnupg"
gpg --homedir "$work/gnupg" --batch --show-keys --with-colons "$root$signed_by" >"$work/key" 2>&1 || fail "the shipped key is not an OpenPGP key"
[ "$(grep -c '^pub:' "$work/key")" = 1 ] || fail "the shipped key file holds $(grep -c '^pub:' "$work/key") keys"
grep -q '^sec:' "$work/key" && fail "the shipped key file holds a secret key"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
