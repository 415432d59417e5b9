#!/bin/sh
# Runs one test binary with real peers and nothing shared with the machine:
# - its own mount, network and PID namespaces (everything it starts dies with
#   it; loopback only; port 443 is free for the test's HTTPS server);
# - /etc/hosts mapping the build's API host names to 127.0.0.1;
# - a private CA, made here, as the only trusted root (bind-mounted over
#   /etc/ssl/certs, where OpenSSL's and Qt's default trust look), and a
#   server certificate it signed, handed to the test in TAVI_TEST_TLS_DIR;
# - a private D-Bus session with an unlocked gnome-keyring;
# - private HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME (user defaults).
# Usage: run_isolated.sh <test binary> [arguments...]
set -eu

if [ -z "${TAVI_TEST_ISOLATED:-}" ]; then
  exec unshare --mount --net --pid --fork --mount-proc env TAVI_TEST_ISOLATED=1 "$0" "$@"
fi

mount --make-rprivate /
ip link set lo up

work="$(mktemp -d /tmp/tavi-account-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tls" "$work/certs" "$work/home" "$work/run" "$work/config"
chmod 700 "$work/run"

# Private CA and the API host's certificate.
tls="$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=TaviVPN test CA" -keyout "$tls/ca.key" -out "$tls/ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -subj "/CN=api.tavi.test" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:api.tavi.test,DNS:fallback.tavi.test\nextendedKeyUsage=serverAuth\n' > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
  -days 2 -extfile "$tls/server.ext" -out "$tls/server.crt" 2>/dev/null
rm -f "$tls/ca.key"
# A certificate for the same name that no trusted CA signed.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=api.tavi.test" -addext "subjectAltName=DNS:api.tavi.test" \
  -keyout "$tls/untrusted.key" -out "$tls/untrusted.crt" 2>/dev/null

cp "$tls/ca.crt" "$work/certs/ca-certificates.crt"
cp "$tls/ca.crt" "$work/certs/tavi-test-ca.pem"
ln -s tavi-test-ca.pem "$work/certs/$(openssl x509 -hash -noout -in "$tls/ca.crt").0"
mount --bind "$work/certs" /etc/ssl/certs

printf '127.0.0.1 localhost\n127.0.0.1 api.tavi.test\n127.0.0.1 fallback.tavi.test\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" TAVI_TEST_TLS_DIR="$tls"
unset DBUS_SESSION_BUS_ADDRESS SSL_CERT_FILE SSL_CERT_DIR
status=0
# The keyring password only guards this throwaway keyring.
dbus-run-session -- sh -c '
  eval "$(printf %s tavi-test-keyring | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$@"' sh "$@" || status=$?
exit "$status"
