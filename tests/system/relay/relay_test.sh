#!/usr/bin/env bash
# Runs relay_user_phase.sh in a whole system (tests/support/system_session.sh)
# with a 32 MiB file on the demo web service. Argument: the install prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
export TAVI_SESSION_BIG=1 TAVI_RELAY_PEERS="$root/tests/system/relay/relay_peers.py"
"$root/tests/support/system_session.sh" relay "$1" "$root/tests/system/relay/relay_user_phase.sh"
echo "relay: all checks passed"
