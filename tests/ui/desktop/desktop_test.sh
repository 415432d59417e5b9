#!/usr/bin/env bash
# The desktop application against the reference server (arguments: the
# install prefix, the folder for the screenshots): desktop_user_phase.sh,
# run by tests/support/system_session.sh in the client namespace with
# tavitunnel running.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
stage="$1" shots="$2"
# A short wait between codes, so the countdown shows and runs out in the test.
export TAVI_DEVSERVER_ARGS="--retry-after 5" TAVI_SESSION_BIG=1 TAVI_UI_SHOTS="$shots"
rm -rf "$shots"
mkdir -p "$shots"
"$root/tests/support/system_session.sh" ui "$stage" "$root/tests/ui/desktop/desktop_user_phase.sh"
echo "ui: all checks passed; screenshots in $shots"
