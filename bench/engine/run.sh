#!/usr/bin/env bash
# 20 accounts x 10 categories run by one Combine against a zf-sandbox process, in real time with the real pacing.
#   ZF_BENCH_SECONDS=600 bench/engine/run.sh    (default 120 s)
exec "$(dirname "$0")/../sandbox_run" bench_engine_accounts engine 20 10 "${ZF_BENCH_SECONDS:-120}" 1
