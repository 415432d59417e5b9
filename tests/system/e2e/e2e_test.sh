#!/usr/bin/env bash
# End-to-end test of the installed system (argument: the install prefix):
# the assertions of e2e_user_phase.sh, run by tests/support/system_session.sh
# in the client namespace with tavitunnel running.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
# Codes may be asked for again at once: the test signs in more than once.
export TAVI_DEVSERVER_ARGS="--retry-after 0"
# A 32 MiB file on the demo web service, for the rates during a transfer.
export TAVI_SESSION_BIG=1
"$root/tests/support/system_session.sh" e2e "$1" "$root/tests/system/e2e/e2e_user_phase.sh"
echo "e2e: all checks passed"
