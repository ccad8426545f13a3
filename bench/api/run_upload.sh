#!/usr/bin/env bash
# A 200 MiB file attached to a product through the local API and hosted on a hub in another process (zf-sandbox):
# the server's RSS before, its highest sampled RSS during the upload, and how long the upload took.
#   bench/api/run_upload.sh   (uses build/bench, or $ZF_BENCH_BUILD; MIB for another size)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZF_BENCH_BUILD:-build/bench}
if [ ! -x "$build/bench/api/bench_api_server" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_BENCH=ON -DZF_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target bench_api_server zf-sandbox >/dev/null
mib=${MIB:-200}
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
"$build/sandbox/zf-sandbox" --port "$port" >/dev/null 2>&1 &
hub=$!
mkfifo "$work/in"
ZF_BENCH_ACCOUNTS=1 ZF_BENCH_HUB="http://127.0.0.1:$port" \
  "$build/bench/api/bench_api_server" <"$work/in" >"$work/server.out" 2>"$work/server.err" &
server=$!
exec 4>"$work/in"
trap 'exec 4>&-; kill $server $hub 2>/dev/null; wait $server $hub 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 600); do [ -s "$work/server.out" ] && break; sleep 0.1; done
read -r api token _ <"$work/server.out"
base="http://127.0.0.1:$api"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/big.bin"
pid=$(curl -s -H "X-ZF-Token: $token" -H "Content-Type: application/json" \
  -d '{"title":"Архив","kind":"text"}' "$base/api/products/local" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')
rss() { awk '$1=="VmRSS:" {print $2}' "/proc/$server/status"; }
sleep 1
before=$(rss)
peak=$before
start=$(date +%s.%N)
curl -s -o "$work/answer.json" -w '%{http_code}' -H "X-ZF-Token: $token" -F "file=@$work/big.bin;filename=big.bin" \
  "$base/api/products/local/$pid/file" >"$work/status" &
up=$!
while kill -0 $up 2>/dev/null; do
  r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.02
done
end=$(date +%s.%N)
after=$(rss)
echo "upload of $mib MiB: HTTP $(cat "$work/status"), $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", b - a}') s; \
answer $(head -c 160 "$work/answer.json")"
echo "server RSS: $before kB before, $peak kB at the highest sample (+$(( (peak - before) / 1024 )) MiB), $after kB after"
