#!/usr/bin/env bash
# Measures the whole program in a network namespace of its own, where a dummy interface
# (veth where there is no dummy driver) carries the default route, so the program has an
# identity and nothing leaves the machine:
#  1. idle with no cloud reachable, 2. idle with a cloud peer on loopback answering its
#  heartbeats (scripts/measure-idle.sh: six 10 s windows and the resident memory), and
#  3. the start-up time from exec to the first heartbeat the peer receives, on a first
#  start (a key pair is made) and a second start (the stored key is unlocked).
#
#   scripts/measure-program.sh [WINDOWS [WINDOW_SECONDS]]
#
# Needs root (a network namespace). PROGRAM (default build/release/VanuController) and
# PEER (default build/sanitize/tests/cloud_peer, built with the tests) override the files.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
WINDOWS=${1:-6}
WINDOW_SECONDS=${2:-10}
PROGRAM=$(realpath "${PROGRAM:-build/release/VanuController}")
PEER=$(realpath "${PEER:-build/sanitize/tests/cloud_peer}")
[ -x "$PROGRAM" ] || { echo "build the release program first: $PROGRAM" >&2; exit 2; }
[ -x "$PEER" ] || { echo "build the tests first (scripts/test.sh): $PEER" >&2; exit 2; }
if [ "${VANU_IN_NAMESPACE:-}" != 1 ]; then
  VANU_IN_NAMESPACE=1 PROGRAM="$PROGRAM" PEER="$PEER" exec unshare -n "$0" "$@"
fi
{ ip link add d0 type dummy 2>/dev/null || { ip link add d0 type veth peer name d1 && ip link set d1 up; }; }
ip link set d0 address 02:11:22:33:44:55
ip link set d0 up
ip addr add 10.77.0.2/24 dev d0
ip route add default dev d0
ip link set lo up

TMP=$(mktemp -d)
PEER_PID=""
cleanup() {
  [ -n "$PEER_PID" ] && kill "$PEER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

start_peer() {
  : > "$TMP/peer.out"
  "$PEER" > "$TMP/peer.out" 2>/dev/null &
  PEER_PID=$!
  for _ in $(seq 1 500); do grep -q '^port ' "$TMP/peer.out" && break; sleep 0.01; done
  PORT=$(awk '/^port / {print $2}' "$TMP/peer.out")
  printf '{"services": {"cloudHost": "127.0.0.1", "cloudPort": %s}}\n' "$PORT" > "$TMP/config.json"
}
stop_peer() { kill "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; PEER_PID=""; }

echo "== idle, no cloud reachable"
PROGRAM="$PROGRAM" bash "$ROOT/scripts/measure-idle.sh" 1 "$WINDOWS" "$WINDOW_SECONDS"

echo "== idle, cloud peer answering on loopback"
start_peer
PROGRAM="$PROGRAM" CONFIG="$TMP/config.json" bash "$ROOT/scripts/measure-idle.sh" 1 "$WINDOWS" "$WINDOW_SECONDS"
stop_peer

echo "== start-up: exec to the first heartbeat"
RUN="$TMP/run"
mkdir -p "$RUN"
cp "$PROGRAM" "$RUN/VanuController"
for start in first second; do
  start_peer
  cp "$TMP/config.json" "$RUN/config.json.new"
  # The second start keeps the key files and the configuration of the first.
  [ "$start" = first ] && mv "$RUN/config.json.new" "$RUN/config.json" || {
    sed -i "s/\"cloudPort\": [0-9]*/\"cloudPort\": $PORT/" "$RUN/config.json"; rm -f "$RUN/config.json.new"; }
  mkfifo "$RUN/keys"
  T0=$(date +%s%3N)
  (cd "$RUN" && exec ./VanuController < keys > out.txt 2>&1) &
  PROG_PID=$!
  exec 4> "$RUN/keys"
  for _ in $(seq 1 2000); do grep -q '^heartbeat ' "$TMP/peer.out" && break; sleep 0.005; done
  T1=$(awk '/^heartbeat / {print $2}' "$TMP/peer.out")
  printf 'q' >&4
  exec 4>&-
  wait "$PROG_PID" || true
  rm -f "$RUN/keys"
  stop_peer
  if [ -n "$T1" ]; then echo "$start start: first heartbeat $((T1 - T0)) ms after exec"; else echo "$start start: no heartbeat"; fi
done
