#!/usr/bin/env bash
# Builds tavivpn_<version>_<arch>.deb from the build tree BUILD (installed
# under /usr, as the product is) and checks it: the control data and
# dependencies, every file the product needs and no reference server, the
# maintainer scripts, no lintian errors, and the unpacked unit and desktop
# entry pointing at files that exist.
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
for script in postinst prerm postrm; do sh -n "$work/control-dir/$script" || fail "$script: syntax"; done

echo "== contents"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/tavivpn /usr/bin/tavictl /usr/sbin/tavitunnel \
            /usr/lib/systemd/system/tavitunnel.service /usr/lib/sysusers.d/tavivpn.conf \
            /usr/share/applications/tavivpn.desktop /etc/xdg/autostart/tavivpn.desktop \
            /usr/share/icons/hicolor/scalable/apps/tavivpn.svg /usr/share/icons/hicolor/48x48/apps/tavivpn.png \
            /usr/share/icons/hicolor/256x256/apps/tavivpn.png \
            /usr/share/tavivpn/TaviCore_TaviCore.bundle/catalog.json \
            /usr/share/doc/tavivpn/copyright /usr/share/doc/tavivpn/changelog.gz; do
  grep -qx -- "$path" "$work/contents" || fail "missing $path"
done
if grep -i devserver "$work/contents"; then fail "the reference server is in the package"; fi
if grep -E '^/usr/local|_CPack_Packages' "$work/contents"; then fail "paths outside the package prefix"; fi

echo "== lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E: ' "$work/lintian"; then fail "lintian reports errors"; fi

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

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
