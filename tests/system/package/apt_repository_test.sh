#!/usr/bin/env bash
# The apt repository that updates come from, as apt sees it: the package of
# the build tree BUILD and a later version of it are published with
# scripts/repo (signed with the tree's throw-away key) in the reference
# server's repository folder, served at https://api.tavi.test/apt/ in a
# network namespace of its own. In the client namespace, apt runs with a
# private configuration that knows nothing but the package's own
# /etc/apt/sources.list.d/tavivpn.sources and the key it ships (no change to
# this machine's apt): it accepts the repository and sees both versions, and
# downloads the newer one intact; it refuses a repository signed by another
# key and one whose Packages index was changed after signing.
#
#   apt_repository_test.sh BUILD
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"

if [ "${1:-}" = --client-phase ]; then
  # In the client namespace's own mount namespace (ip netns exec): the
  # server's CA as the machine's trust, the package's key where its sources
  # file says, apt's configuration private.
  shift
  work="$1" unpacked="$2" action="$3" expected="${4:-}"
  cp "$work/ca.crt" "$work/certs/ca-certificates.crt"
  mount --bind "$work/certs" /etc/ssl/certs
  mount -t tmpfs tmpfs /usr/share/keyrings
  cp "$unpacked/usr/share/keyrings/tavivpn-archive-keyring.asc" /usr/share/keyrings/
  rm -rf "$work/apt-state" "$work/apt-cache"
  mkdir -p "$work/apt-state/lists/partial" "$work/apt-cache/archives/partial"
  export APT_CONFIG="$work/apt.conf"
  case "$action" in
    accept)
      apt-get update -q >"$work/update.log" 2>&1 || { cat "$work/update.log"; echo "apt-get update failed"; exit 1; }
      cat "$work/update.log"
      if grep -E '^(W|E|Err):' "$work/update.log"; then echo "apt-get update complained"; exit 1; fi
      apt-cache madison tavivpn | tee "$work/madison"
      apt-cache policy tavivpn | tee "$work/policy"
      grep -q "Candidate: $expected\$" "$work/policy" || { echo "the candidate is not $expected"; exit 1; }
      (cd "$work/download" && apt-get download -q tavivpn) || { echo "apt-get download failed"; exit 1; }
      ;;
    refuse)
      if apt-get update -q >"$work/update.log" 2>&1; then
        cat "$work/update.log"; echo "apt-get update accepted the repository"; exit 1
      fi
      cat "$work/update.log"
      grep -qE "$expected" "$work/update.log" || { echo "apt-get update did not say «$expected»"; exit 1; }
      if apt-cache policy tavivpn 2>/dev/null | grep -q 'Candidate: [0-9]'; then
        echo "apt offers tavivpn from a refused repository"; exit 1
      fi
      ;;
  esac
  exit 0
fi

build="$(cd "$1" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "apt repository test: needs root" >&2; exit 1; }
key="$build/apt-test-key"
[ -f "$key/fingerprint" ] && [ -d "$key/gnupg" ] || { echo "no test key in $key (build the tree first)" >&2; exit 1; }
devserver=$(find "$build" -path '*/devserver/devserver' -type f -executable | head -n1)
[ -n "$devserver" ] || { echo "no devserver in $build" >&2; exit 1; }

work=$(mktemp -d /tmp/tavi-apt.XXXXXX)
chmod 755 "$work"
export TAVI_SRV_NS="tavi-apt$$-srv" TAVI_CLIENT_NS="tavi-apt$$-cli" TAVI_SRV_STATE="$work/server" TAVI_DEVSERVER="$devserver"
cleanup() {
  local status=$?
  "$root/scripts/devserver-netns" down >/dev/null 2>&1 || true
  rm -rf "$work"
  for ns in "$TAVI_SRV_NS" "$TAVI_CLIENT_NS"; do
    if ip netns list | grep -qw "^$ns"; then echo "apt repository test: namespace $ns left behind" >&2; status=1; fi
  done
  exit "$status"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

echo "== the package and a later version of it"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
   -D CPACK_PACKAGING_INSTALL_PREFIX=/usr) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/tavivpn_*.deb)
version=$(dpkg-deb --field "$deb" Version)
# The same package as version N+1 (the last number up by one).
next=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
dpkg --compare-versions "$next" gt "$version" || { echo "$next is not later than $version" >&2; exit 1; }
mkdir -p "$work/debs" "$work/repack"
cp "$deb" "$work/debs/"
dpkg-deb -R "$deb" "$work/repack/tree"
sed -i "s/^Version: .*/Version: $next/" "$work/repack/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/repack/tree" "$work/debs/tavivpn_${next}_$(dpkg-deb --field "$deb" Architecture).deb" >/dev/null
dpkg -x "$deb" "$work/unpacked"
echo "tavivpn $version and $next"

echo "== the reference server with its repository folder"
"$root/scripts/devserver-netns" up >/dev/null
repo="$TAVI_SRV_STATE/apt"
cp "$TAVI_SRV_STATE/tls/ca.crt" "$work/ca.crt"
mkdir -p "$work/certs" "$work/download" "$work/trusted.gpg.d" "$work/apt.conf.d" "$work/preferences.d"
# Nothing of this machine's apt: no configuration, sources, keys or state.
cat >"$work/apt.conf" <<CONF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$work/apt.conf.d";
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$work/unpacked/etc/apt/sources.list.d";
Dir::Etc::trusted "/dev/null";
Dir::Etc::trustedparts "$work/trusted.gpg.d";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "$work/preferences.d";
Dir::State "$work/apt-state";
Dir::Cache "$work/apt-cache";
Debug::NoLocking "true";
APT::Sandbox::User "root";
Acquire::Retries "0";
CONF
client() { ip netns exec "$TAVI_CLIENT_NS" "$here/$(basename "$0")" --client-phase "$work" "$work/unpacked" "$@"; }
publish() {  # publish KEY_DIR: the packages of $work/debs, signed with that key
  "$root/scripts/repo" --key "$(cat "$1/fingerprint")" --gnupghome "$1/gnupg" "$work/debs" "$repo" >/dev/null
}

echo "== signed with the project's key: accepted"
publish "$key"
if client accept "$next"; then
  cmp -s "$work/download/tavivpn_${next}_"*.deb "$work/debs/tavivpn_${next}_"*.deb ||
    fail "the package apt downloaded is not the one published"
  grep -q "https://api.tavi.test/apt stable/main" "$work/policy" || fail "the candidate does not come from https://api.tavi.test/apt"
  grep -qE "tavivpn \| +$version \|" "$work/madison" || fail "apt does not list $version"
else
  fail "apt refused the repository signed with the package's key"
fi

echo "== signed with another key: refused"
"$root/scripts/apt-test-key" "$work/other-key" "Somebody else" >/dev/null
publish "$work/other-key"
client refuse "NO_PUBKEY|not signed|signatures couldn't be verified" ||
  fail "apt did not refuse a repository signed with another key"

echo "== Packages changed after signing: refused"
publish "$key"
index="$repo/dists/stable/main/binary-amd64"
sed -i "s/^Version: $next\$/Version: 9.9.9/" "$index/Packages"
grep -q '^Version: 9.9.9$' "$index/Packages" || { echo "the index was not changed" >&2; exit 1; }
gzip -9n -c "$index/Packages" >"$index/Packages.gz"
client refuse "Hash Sum mismatch|File has unexpected size" ||
  fail "apt did not refuse a Packages index changed after signing"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "apt repository checks passed"
