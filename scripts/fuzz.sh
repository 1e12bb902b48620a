#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build/fuzz) and runs them.
#   scripts/fuzz.sh NAME SECONDS    one target (frame, stack, ...) for SECONDS, on its
#                                   corpus in build/fuzz-run/NAME/corpus, which starts as
#                                   a copy of fuzz/corpus/NAME and keeps what it finds
#   scripts/fuzz.sh --smoke SECONDS every target at once on a fresh copy of its seeds
#   scripts/fuzz.sh --list          the target names
#   scripts/fuzz.sh --seeds         writes fuzz/corpus/ again from the seed generator
# Each run ends with the target's executions and coverage (libFuzzer's cov: and ft:).
# A crash, leak or sanitizer report fails the run; its input is kept in
# build/fuzz-run/NAME/artifacts/. The committed corpus is never changed by a run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build/fuzz"
RUNS="$ROOT/build/fuzz-run"
JOBS=${JOBS:-6}

usage() {
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

targets() {
    for f in "$ROOT"/fuzz/*_fuzz.cpp; do
        basename "$f" _fuzz.cpp
    done
}

# One build at a time: runs of several targets may start together.
build() {
    mkdir -p "$ROOT/build"
    (
        flock 9
        if [ ! -f "$BUILD/build.ninja" ]; then
            cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
                -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
                -DVANU_FUZZ=ON -DVANU_TESTS=OFF -DVANU_BENCHMARKS=OFF -DVANU_WERROR=ON >/dev/null
        fi
        cmake --build "$BUILD" -j"$JOBS" >/dev/null
    ) 9>"$ROOT/build/fuzz.lock"
}

# run NAME SECONDS CORPUS: runs one target, prints its line, returns its status.
run() {
    local name=$1 seconds=$2 corpus=$3
    local dir="$RUNS/$name"
    mkdir -p "$dir/artifacts" "$corpus"
    # The targets work in a temporary folder of their own under TMPDIR.
    local tmp
    tmp=$(mktemp -d "$dir/tmp.XXXXXX")
    local log="$dir/last.log"
    local status=0
    TMPDIR="$tmp" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$BUILD/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$corpus" >"$log" 2>&1 &
    # Waited for as a background job: the shell adds no line of its own when it aborts.
    wait $! || status=$?
    rm -rf "$tmp"
    local execs cov ft
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    if [ "$status" -eq 0 ]; then
        printf '%-16s executions %10s  cov %6s  ft %7s  ok\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}"
    else
        printf '%-16s executions %10s  cov %6s  ft %7s  FAILED (%s, input in %s)\n' "$name" "${execs:-?}" \
            "${cov:-?}" "${ft:-?}" "$(grep -Eom1 'ERROR: [A-Za-z]+: [a-z-]+|runtime error|deadly signal|leak' "$log" || echo "status $status")" \
            "$dir/artifacts"
    fi
    return "$status"
}

[ $# -ge 1 ] || usage
case "$1" in
    --list)
        targets
        ;;
    --seeds)
        build
        # Only the folders the generator writes are renewed: targets whose seeds are
        # committed files (hwfs) keep them. Seeds that hold fresh random bytes (locked
        # key records: keyrecord's private-locked, keysync's) are kept when present.
        tmp=$(mktemp -d)
        mkdir "$tmp/work" "$tmp/corpus"
        TMPDIR="$tmp/work" "$BUILD/fuzz/fuzz_seeds" "$tmp/corpus"
        for folder in "$tmp/corpus"/*/; do
            find "$ROOT/fuzz/corpus/$(basename "$folder")" -type f ! -name 'private-locked' ! -path '*/keysync/*' -delete \
                2>/dev/null || true
        done
        rm -rf "$tmp"
        tmp=$(mktemp -d)
        TMPDIR="$tmp" "$BUILD/fuzz/fuzz_seeds" "$ROOT/fuzz/corpus"
        rm -rf "$tmp"
        echo "seeds: $(find "$ROOT/fuzz/corpus" -type f | wc -l) files"
        ;;
    --smoke)
        seconds=${2:?usage: fuzz.sh --smoke SECONDS}
        build
        start=$(date +%s)
        pids=()
        names=()
        for name in $(targets); do
            corpus="$RUNS/$name/smoke-corpus"
            rm -rf "$corpus"
            mkdir -p "$corpus"
            cp "$ROOT/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
            run "$name" "$seconds" "$corpus" >"$RUNS/$name/smoke.line" &
            pids+=($!)
            names+=("$name")
        done
        failed=0
        for i in "${!pids[@]}"; do
            if ! wait "${pids[$i]}"; then failed=1; fi
            cat "$RUNS/${names[$i]}/smoke.line"
        done
        echo "fuzz smoke run: ${#names[@]} targets in $(( $(date +%s) - start )) s"
        exit "$failed"
        ;;
    -*)
        usage
        ;;
    *)
        name=$1
        seconds=${2:?usage: fuzz.sh NAME SECONDS}
        [ -f "$ROOT/fuzz/${name}_fuzz.cpp" ] || { echo "fuzz.sh: no target $name (see --list)" >&2; exit 2; }
        build
        corpus="$RUNS/$name/corpus"
        mkdir -p "$corpus"
        cp -n "$ROOT/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
        run "$name" "$seconds" "$corpus"
        ;;
esac
