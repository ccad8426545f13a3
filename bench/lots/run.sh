#!/usr/bin/env bash
# A bulk "off" job over 1000 lots of one account against a zf-sandbox process, with the real pacing (about half an
# hour).   ZF_BENCH_LOTS=200 bench/lots/run.sh    for a shorter run
exec "$(dirname "$0")/../sandbox_run" bench_bulk_lots lots "${ZF_BENCH_LOTS:-1000}" 10
