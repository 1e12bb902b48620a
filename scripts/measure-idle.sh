#!/usr/bin/env bash
# Measures the idle controller in the foreground on a terminal: processor share of
# one core and resident memory after SECONDS seconds (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
PROGRAM=${PROGRAM:-build/release/VanuController}
[ -x "$PROGRAM" ] || { echo "build the release program first (scripts/run.sh or scripts/test.sh)" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "$PROGRAM" "$WORK/VanuController"
cd "$WORK"
# script(1) gives the program a real terminal, as at a console.
sleep $((SECONDS_TO_RUN + 30)) | script -qfc ./VanuController /dev/null >/dev/null 2>&1 &
sleep 1
PID=$(pgrep -n -f '^./VanuController$')
TICKS=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$PID/stat)
sleep "$SECONDS_TO_RUN"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$PID/stat)
RSS=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)
HWM=$(awk '/VmHWM/ {print $2}' /proc/$PID/status)
kill "$PID" 2>/dev/null || true
awk -v du=$((u1 - u0)) -v ds=$((s1 - s0)) -v t="$TICKS" -v secs="$SECONDS_TO_RUN" -v rss="$RSS" -v hwm="$HWM" \
  'BEGIN { printf "cpu: %.2f%% of one core (user %.2fs, system %.2fs over %ds); rss: %d kB (peak %d kB)\n",
           100 * (du + ds) / t / secs, du / t, ds / t, secs, rss, hwm }'
