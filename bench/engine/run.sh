#!/usr/bin/env bash
# 20 accounts x 10 categories run by one Combine against a zf-sandbox process, in real time with the real pacing.
#   ZF_BENCH_SECONDS=600 bench/engine/run.sh    (default 120 s)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZF_BENCH_BUILD:-build/bench}
cmake --build "$build" --target zf-sandbox bench_engine_accounts >/dev/null
port=$((20000 + RANDOM % 20000))
"$build/sandbox/zf-sandbox" --port "$port" >/dev/null 2>&1 &
sb=$!
trap 'kill $sb 2>/dev/null' EXIT
sleep 1
"$build/bench/engine/bench_engine_accounts" "http://127.0.0.1:$port" 20 10 "${ZF_BENCH_SECONDS:-120}" 1
