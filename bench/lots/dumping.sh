#!/usr/bin/env bash
# 200 dumping rules over 20 categories of one account for one engine hour (60 s real) against a zf-sandbox process.
exec "$(dirname "$0")/../sandbox_run" bench_dumping lots 200 20 60
