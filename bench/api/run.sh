#!/usr/bin/env bash
# The local API under wrk: /api/ping and /api/state (4 running sandbox accounts, 500 pending items) at a fixed rate,
# then 1000 /api/events long polls held open at once, with the server's extra RSS and threads while they are held.
#   bench/api/run.sh      (uses build/bench, or $ZF_BENCH_BUILD; PING_RATE, STATE_RATE, POLLS, SECONDS_EACH)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZF_BENCH_BUILD:-build/bench}
if [ ! -x "$build/bench/api/bench_api_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_BENCH=ON -DZF_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_api_server >/dev/null
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
ulimit -n 8192 2>/dev/null || true

ping_rate=${PING_RATE:-2000}
state_rate=${STATE_RATE:-200}
polls=${POLLS:-1000}
secs=${SECONDS_EACH:-15}
work=$(mktemp -d)
mkfifo "$work/in"
"$build/bench/api/bench_api_server" <"$work/in" >"$work/server.out" 2>"$work/server.err" &
server=$!
exec 4>"$work/in"  # holding the fifo open keeps the server alive
trap 'exec 4>&-; kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do [ -s "$work/server.out" ] && break; sleep 0.1; done
read -r port token seq <"$work/server.out"
base="http://127.0.0.1:$port"

# wrk has no rate switch (rate 0: as fast as it goes): each connection waits connections/rate seconds after every answer, which holds the whole
# run near the asked rate while the server keeps up.
fixed_rate() {  # path rate connections
  local path=$1 rate=$2 conns=$3
  cat >"$work/rate.lua" <<LUA
wrk.headers["X-ZF-Token"] = "$token"
function delay() return $(( rate > 0 ? conns * 1000 / rate : 0 )) end
LUA
  wrk -t 2 -c "$conns" -d "${secs}s" --latency -s "$work/rate.lua" "$base$path" >"$work/wrk.txt"
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1=="50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1=="99%" {print $2}' "$work/wrk.txt")
  printf '%-12s asked %5s/s  served %8s/s  p50 %8s  p99 %8s  %s\n' "$path" "$rate" "$rps" "$p50" "$p99" \
    "$(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" | tr -s ' ' | tr '\n' ' ')"
}

size=$(curl -s -H "X-ZF-Token: $token" "$base/api/state" | wc -c)
echo "state document: $size bytes (full), server pid $server"
fixed_rate /api/ping "$ping_rate" 20
fixed_rate /api/state "$state_rate" 10
fixed_rate /api/ping 0 20   # unthrottled: the most the server answers on this machine

status() { awk -v k="$1" '$1==k":" {print $2}' "/proc/$server/status"; }
rss0=$(status VmRSS); thr0=$(status Threads)
cat >"$work/poll.lua" <<LUA
wrk.headers["X-ZF-Token"] = "$token"
wrk.path = "/api/events?since=$seq"
LUA
# The polls are answered after 25 s; they are measured while all are held.
wrk -t 4 -c "$polls" -d 20s --timeout 40s -s "$work/poll.lua" "$base" >"$work/poll.txt" 2>&1 &
wrkpid=$!
sleep 12
held=$(ss -tn state established "( sport = :$port )" 2>/dev/null | tail -n +2 | wc -l)
rss1=$(status VmRSS); thr1=$(status Threads)
wait $wrkpid || true
echo "long polls held: $held of $polls"
echo "server RSS: $rss0 kB idle -> $rss1 kB with the polls held (+$((rss1 - rss0)) kB, $(( (rss1 - rss0) * 1024 / (held > 0 ? held : 1) )) B per poll)"
echo "server threads: $thr0 idle -> $thr1 with the polls held"
