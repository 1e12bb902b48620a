#!/usr/bin/env bash
# Measures the idle controller in the foreground on a terminal: its processor share of
# one core and its wake-ups per second in consecutive windows from its start, and its
# resident memory at the end.
#
#   scripts/measure-idle.sh [TASKS [WINDOWS [WINDOW_SECONDS]]]
#
# TASKS (default 1) is the number of ordinary tasks: 1 runs the program as it is
# (build/release/VanuController, whose only ordinary task is the timer service); more
# runs build/release/benchmarks/VanuController_idle, the same program with idle tasks
# added after the core's start-up. WINDOWS (default 6) windows of WINDOW_SECONDS
# (default 10) seconds. PROGRAM overrides the program file; CONFIG names a core
# config.json to start with (for example one whose "services" point at a cloud peer).
set -euo pipefail
cd "$(dirname "$0")/.."
TASKS=${1:-1}
WINDOWS=${2:-6}
WINDOW_SECONDS=${3:-10}
if [ -z "${PROGRAM:-}" ]; then
  if [ "$TASKS" -gt 1 ]; then PROGRAM=build/release/benchmarks/VanuController_idle; else PROGRAM=build/release/VanuController; fi
fi
[ -x "$PROGRAM" ] || { echo "build the release program first (scripts/run.sh or scripts/test.sh): $PROGRAM" >&2; exit 2; }
WORK=$(mktemp -d)
cp "$PROGRAM" "$WORK/VanuController"
if [ -n "${CONFIG:-}" ]; then cp "$CONFIG" "$WORK/config.json"; fi
cd "$WORK"
TOTAL=$((WINDOWS * WINDOW_SECONDS))

# script(1) gives the program a real terminal, as at a console; its input is a pipe
# this shell holds open, so no key ever arrives and the terminal stays.
mkfifo keys
VANU_IDLE_TASKS=$TASKS script -qfc ./VanuController /dev/null < keys >/dev/null 2>&1 &
SCRIPT_PID=$!
exec 3> keys
PID=""
# The program is script's child (or grandchild, through a shell): never another run's.
for _ in $(seq 1 1000); do
  for parent in "$SCRIPT_PID" $(pgrep -P "$SCRIPT_PID" || true); do
    PID=$(pgrep -P "$parent" -f '^./VanuController$' || true)
    [ -n "$PID" ] && break 2
  done
  sleep 0.005
done
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  exec 3>&-
  wait "$SCRIPT_PID" 2>/dev/null || true
  cd / && rm -rf "$WORK"
}
trap cleanup EXIT
[ -n "$PID" ] || { echo "the program did not start" >&2; exit 1; }
START=$(date +%s.%N)

# Processor time in ns since the start, summed over the threads; clock ticks when the
# kernel keeps no scheduler statistics.
cpu_ns() {
  local sum=0 t
  if [ -r "/proc/$PID/schedstat" ]; then
    for t in /proc/"$PID"/task/*/schedstat; do
      read -r run _ < "$t" || continue
      sum=$((sum + run))
    done
  else
    read -r u s < <(awk '{print $14, $15}' "/proc/$PID/stat")
    sum=$(( (u + s) * 1000000000 / $(getconf CLK_TCK) ))
  fi
  echo "$sum"
}
switches() { awk '/^voluntary_ctxt_switches/ {v=$2} /^nonvoluntary_ctxt_switches/ {n=$2} END {print v + n}' "/proc/$PID/status"; }

echo "program: $PROGRAM, $TASKS ordinary task(s)"
previous_cpu=0
previous_switches=0
for w in $(seq 1 "$WINDOWS"); do
  target=$(awk -v s="$START" -v k="$((w * WINDOW_SECONDS))" 'BEGIN {printf "%.3f", s + k}')
  now=$(date +%s.%N)
  sleep "$(awk -v a="$target" -v b="$now" 'BEGIN {d = a - b; printf "%.3f", (d > 0 ? d : 0)}')"
  kill -0 "$PID" 2>/dev/null || { echo "the program ended" >&2; exit 1; }
  c=$(cpu_ns)
  x=$(switches)
  awk -v w="$w" -v d="$((c - previous_cpu))" -v n="$((x - previous_switches))" -v s="$WINDOW_SECONDS" \
    'BEGIN { printf "window %d (%3d-%3d s): cpu %.3f%% of one core, %.0f wake-ups/s\n",
             w, (w - 1) * s, w * s, 100 * d / (s * 1e9), n / s }'
  previous_cpu=$c
  previous_switches=$x
done
RSS=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
HWM=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
awk -v c="$previous_cpu" -v t="$TOTAL" -v rss="$RSS" -v hwm="$HWM" \
  'BEGIN { printf "all %d s: cpu %.3f%% of one core; rss: %d kB (peak %d kB)\n", t, 100 * c / (t * 1e9), rss, hwm }'
