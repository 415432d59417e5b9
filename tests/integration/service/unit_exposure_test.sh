#!/usr/bin/env bash
# The service's systemd unit, as the package installs it, scored by systemd's
# own security analysis: its overall exposure must stay at 2.5 or below.
set -euo pipefail
template="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed "s|@TAVITUNNEL_INSTALL_PATH@|/usr/sbin/tavitunnel|" "$template" >"$work/tavitunnel.service"
report=$(systemd-analyze security --offline=true --threshold=25 "$work/tavitunnel.service" 2>&1) && status=0 || status=$?
echo "$report" | tail -1
if [ "$status" -ne 0 ]; then
  echo "$report" | grep -E '✗' >&2
  echo "unit exposure above 2.5" >&2
  exit 1
fi
