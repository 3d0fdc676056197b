#!/usr/bin/env bash
# Checks the shipped systemd unit: systemd's own verification with the unit
# pointed at the built binary, and an exposure rating of 2.0 or lower.
set -euo pipefail
unit=$1
binary=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=/usr/bin/varrow |ExecStart=$binary |" "$unit" >"$work/varrow.service"
grep -q "^ExecStart=$binary " "$work/varrow.service"
systemd-analyze verify "$work/varrow.service"
systemd-analyze security --offline=yes --threshold=20 "$work/varrow.service" | tail -n 1
