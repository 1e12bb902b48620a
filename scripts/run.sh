#!/usr/bin/env bash
# Installs what is needed, builds the controller and starts it in the foreground
# in the working folder run/ (q quits, c clears the screen, s shows task statistics).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANU_TESTS=OFF -DVANU_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target VanuController
mkdir -p run
cp build/release/VanuController run/VanuController
cd run
exec ./VanuController "$@"
