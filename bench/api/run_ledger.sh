#!/usr/bin/env bash
# /api/state and /api/stats under wrk with 20 running sandbox accounts, 20,000 ledger rows each and 500 pending items:
# served rate, p50 and p99 at a fixed rate, and the server's CPU per answer (its CPU time over the run, less what
# it spends idle in the same time, divided by the answers).
#   bench/api/run_ledger.sh   (uses build/bench, or $ZF_BENCH_BUILD; ACCOUNTS, ROWS, RATE, SECONDS_EACH)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZF_BENCH_BUILD:-build/bench}
if [ ! -x "$build/bench/api/bench_api_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_BENCH=ON -DZF_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_api_server >/dev/null
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

accounts=${ACCOUNTS:-20}
rows=${ROWS:-20000}
rate=${RATE:-200}
secs=${SECONDS_EACH:-20}
work=$(mktemp -d)
mkfifo "$work/in"
ZF_BENCH_ACCOUNTS=$accounts ZF_BENCH_LEDGER_ROWS=$rows \
  "$build/bench/api/bench_api_server" <"$work/in" >"$work/server.out" 2>"$work/server.err" &
server=$!
exec 4>"$work/in"
trap 'exec 4>&-; kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 1200); do [ -s "$work/server.out" ] && break; sleep 0.1; done
read -r port token seq <"$work/server.out"
base="http://127.0.0.1:$port"
hz=$(getconf CLK_TCK)
cpu_ms() { awk -v hz="$hz" '{print ($14 + $15) * 1000 / hz}' "/proc/$server/stat"; }

echo "$accounts running accounts, $rows ledger rows each, 500 pending items; server pid $server"
curl -s -H "X-ZF-Token: $token" "$base/api/stats" >/dev/null  # the first call sums the books once
sleep 2
c0=$(cpu_ms); sleep "$secs"; c1=$(cpu_ms)
idle=$(awk -v a="$c0" -v b="$c1" -v s="$secs" 'BEGIN {printf "%.1f", (b - a) / s}')
echo "idle: $idle ms CPU per second (the workers and the sandbox)"

fixed_rate() {  # path
  local path=$1 conns=10
  cat >"$work/rate.lua" <<LUA
wrk.headers["X-ZF-Token"] = "$token"
function delay() return $(( conns * 1000 / rate )) end
LUA
  local c0 c1
  c0=$(cpu_ms)
  wrk -t 2 -c "$conns" -d "${secs}s" --latency -s "$work/rate.lua" "$base$path" >"$work/wrk.txt"
  c1=$(cpu_ms)
  local n rps p50 p99
  n=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.txt")
  local per
  per=$(awk -v a="$c0" -v b="$c1" -v i="$idle" -v s="$secs" -v n="$n" 'BEGIN {printf "%.2f", (b - a - i * s) / n}')
  printf '%-24s asked %4s/s  served %7s/s  p50 %8s  p99 %8s  CPU %s ms per answer  %s\n' "$path" "$rate" "$rps" \
    "$p50" "$p99" "$per" "$(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" | tr -s ' ' | tr '\n' ' ')"
}

size=$(curl -s -H "X-ZF-Token: $token" "$base/api/state" | wc -c)
echo "state document: $size bytes"
fixed_rate /api/ping  # the floor: the same server and machine answering almost nothing
fixed_rate /api/state
fixed_rate /api/stats
fixed_rate "/api/stats?days=365"
