# Sourced by the shell tests: one line a check in the TAP style ("ok N - …"),
# the first failure ends the script ("not ok - …"), and the reference
# server's outbox read for a user's newest e-mail code.
#   . "$root/tests/support/test_steps.sh"
checks=0

pass() { checks=$((checks + 1)); echo "ok $checks - $*"; }
die() { echo "not ok - $*" >&2; exit 1; }
expect_contains() { grep -qF -- "$2" <<<"$1" || die "$3: expected «$2» in: $1"; }

# outbox_code EMAIL SECONDS [PREVIOUS]: prints EMAIL's newest code in
# <TAVI_SRV_STATE>/outbox (one that differs from PREVIOUS, when given) as soon
# as there is one; returns 1, printing nothing, when none came within SECONDS.
# Pipe it where the code goes: it never belongs on a command line.
outbox_code() {
  local email="$1" seconds="$2" previous="${3:-}" code
  for _ in $(seq $((seconds * 10))); do
    code=$(awk -v e="$email" '$1==e {c=$2} END {print c}' "$TAVI_SRV_STATE/outbox" 2>/dev/null || true)
    [ -n "$code" ] && [ "$code" != "$previous" ] && { echo "$code"; return 0; }
    sleep 0.1
  done
  return 1
}
