#!/usr/bin/env bash
# Runs secrets_user_phase.sh in a whole system (tests/support/system_session.sh),
# then searches what the session left in its work folder (the service's state
# and log, the server's state and log) for the secrets the phase wrote down.
# Argument: the install prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
found="$(mktemp -d)"
trap 'rm -rf "$found"' EXIT
export TAVI_SESSION_BIG=1 TAVI_SECRETS_OUT="$found" TAVI_SECRETS_SCAN="${TAVI_SECRETS_SCAN:?the memory_scan tool}"
"$root/tests/support/system_session.sh" secrets "$1" "$root/tests/system/secrets/secrets_user_phase.sh"
[ -s "$found/searched" ] || { echo "secrets: the user phase searched nothing"; exit 1; }
echo "secrets: $(wc -l <"$found/searched") places searched, no secret found"
