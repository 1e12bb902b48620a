#!/usr/bin/env bash
# The same gate logic in this runtime and in Node-RED, one after the other in one run:
# a chain of 1,000 gates. Node-RED runs a loop of 1,000 function nodes (then one of
# switch nodes) carrying one message, each node one evaluation; this runtime runs
# BM_LogicsGates_Chain/1000 of the benchmark program. Prints evaluations per second and
# the peak resident memory (VmRSS and its private part RssAnon of /proc/<pid>/status,
# sampled while measuring) of both.
# Usage: logic_vs_nodered.sh [node-red folder] [seconds]
#   the folder (or NODERED_DIR) holds node_modules/node-red, e.g. after
#   `npm install node-red@4` there; without it the comparison is skipped.
#   VANU_BENCHMARKS names the benchmark program (build/release/benchmarks/vanu_benchmarks).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
nrdir=${1:-${NODERED_DIR:-}}
seconds=${2:-10}
program=${VANU_BENCHMARKS:-$root/build/release/benchmarks/vanu_benchmarks}
nodes=1000

if [ -z "$nrdir" ] || [ ! -f "$nrdir/node_modules/node-red/red.js" ] || ! command -v node >/dev/null; then
  echo "skipped: Node-RED is not installed (give the folder holding node_modules/node-red, or NODERED_DIR)"
  exit 0
fi
if [ ! -x "$program" ]; then
  echo "the benchmark program $program is missing: build with -DVANU_BENCHMARKS=ON" >&2
  exit 1
fi

work=$(mktemp -d /tmp/logic-vs-nodered-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Largest VmRSS and RssAnon in kB ("<rss> <anon>") of process $1 while it lives and
# $2 (a file) has no line matching $3.
peak_rss() {
  local p=$1 file=$2 pattern=$3 peak=0 anon=0 kb an
  while kill -0 "$p" 2>/dev/null && ! grep -q "$pattern" "$file" 2>/dev/null; do
    read -r kb an < <(awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {print r + 0, a + 0}' \
      "/proc/$p/status" 2>/dev/null || echo "0 0")
    [ "$kb" -gt "$peak" ] && peak=$kb
    [ "$an" -gt "$anon" ] && anon=$an
    sleep 0.2
  done
  echo "$peak $anon"
}

# Node-RED: evaluations per second and peak RSS for one kind of node.
run_nodered() {
  local kind=$1 dir=$work/$1
  mkdir -p "$dir"
  node "$here/nodered_flow.js" "$nodes" "$seconds" "$kind" > "$dir/flows.json"
  cat > "$dir/settings.js" <<'JS'
module.exports = {
  flowFile: 'flows.json', uiHost: '127.0.0.1', uiPort: 0,
  httpAdminRoot: false, httpNodeRoot: false, credentialSecret: false,
  logging: { console: { level: 'info', metrics: false, audit: false } },
  diagnostics: { enabled: false }, runtimeState: { enabled: false },
  telemetry: { enabled: false },
};
JS
  node "$nrdir/node_modules/node-red/red.js" -u "$dir" -s "$dir/settings.js" > "$dir/log" 2>&1 &
  pid=$!
  local rss line
  rss=$(peak_rss "$pid" "$dir/log" "BENCH evaluations=")
  for _ in $(seq 50); do grep -q "BENCH evaluations=" "$dir/log" && break; sleep 0.2; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  line=$(grep -o "BENCH evaluations=[0-9]* ms=[0-9]*" "$dir/log" || true)
  if [ -z "$line" ]; then
    echo "Node-RED ($kind) gave no result; its log:" >&2
    tail -20 "$dir/log" >&2
    return 1
  fi
  local evals ms
  evals=${line#*evaluations=}
  evals=${evals%% *}
  ms=${line##*ms=}
  echo "$(awk -v e="$evals" -v m="$ms" 'BEGIN {printf "%.0f", e * 1000 / m}') $rss"
}

# This runtime: the chain benchmark for about as long, its counters read from JSON.
run_ours() {
  local out=$work/ours.json
  "$program" --benchmark_filter='^BM_LogicsGates_Chain/1000$' --benchmark_min_time="$seconds" \
    --benchmark_format=json > "$out" 2>/dev/null &
  pid=$!
  local rss
  rss=$(peak_rss "$pid" "$out" "evaluations_per_s")
  wait "$pid"
  pid=""
  node -e '
    const b = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).benchmarks[0];
    process.stdout.write(Math.round(b.evaluations_per_s) + " " + Math.round(b.heap_bytes_per_block));
  ' "$out"
  echo " $rss"
}

echo "Node-RED $(node -p "require('$nrdir/node_modules/node-red/package.json').version") on Node $(node --version), $nodes nodes, ${seconds} s each"
read -r nr_fn_rate nr_fn_rss nr_fn_anon < <(run_nodered function)
read -r nr_sw_rate nr_sw_rss nr_sw_anon < <(run_nodered switch)
read -r our_rate our_heap our_rss our_anon < <(run_ours)

printf '%-30s %16s %10s %12s\n' "" "evaluations/s" "VmRSS kB" "RssAnon kB"
printf '%-30s %16s %10s %12s\n' "Node-RED, function nodes" "$nr_fn_rate" "$nr_fn_rss" "$nr_fn_anon"
printf '%-30s %16s %10s %12s\n' "Node-RED, switch nodes" "$nr_sw_rate" "$nr_sw_rss" "$nr_sw_anon"
printf '%-30s %16s %10s %12s\n' "logic runtime, gate blocks" "$our_rate" "$our_rss" "$our_anon"
printf 'logic runtime heap per block: %s bytes\n' "$our_heap"
best_rate=$(( nr_fn_rate > nr_sw_rate ? nr_fn_rate : nr_sw_rate ))
least_rss=$(( nr_fn_rss < nr_sw_rss ? nr_fn_rss : nr_sw_rss ))
least_anon=$(( nr_fn_anon < nr_sw_anon ? nr_fn_anon : nr_sw_anon ))
# Against the faster and the smaller Node-RED flow: at least 20 times the rate at a tenth of the memory.
awk -v r="$our_rate" -v nr="$best_rate" -v m="$our_rss" -v nm="$least_rss" -v a="$our_anon" -v na="$least_anon" 'BEGIN {
  printf "rate: %.0f times the faster Node-RED flow (goal 20)\n", r / nr
  printf "memory: %.3f of the smaller Node-RED VmRSS, %.3f of its RssAnon (goal 0.1)\n", m / nm, a / na
  printf "goal on VmRSS: %s; on RssAnon: %s\n", (r >= 20 * nr && m <= 0.1 * nm) ? "met" : "NOT met",
         (r >= 20 * nr && a <= 0.1 * na) ? "met" : "NOT met"
}'
