#!/usr/bin/env bash
# Our parsers against BeautifulSoup + lxml on the same generated pages, side by side in one run.
#   bench/parsers/run.sh            (builds build/bench, or $ZF_BENCH_BUILD, when needed)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZF_BENCH_BUILD:-build/bench}
bin=$build/benchmarks/bench_parsers
if [ ! -x "$bin" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_BENCH=ON -DZF_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target bench_parsers >/dev/null
fi
# The peer needs the Debian python3-bs4 and python3-lxml; a python3 earlier on PATH may lack them.
py=python3
for cand in python3 /usr/bin/python3; do
  if "$cand" -c 'import bs4, lxml' 2>/dev/null; then py=$cand; break; fi
done
pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
"$bin" --write-pages "$pages"
"$bin" --benchmark_format=json --benchmark_min_time=0.5 >"$pages/ours.json" 2>/dev/null
"$py" bench/parsers/peer_bs4.py "$pages" 3 >"$pages/peer.jsonl"
python3 - "$pages" <<'PY'
import json, os, sys
d = sys.argv[1]
ours = {b["name"]: b for b in json.load(open(os.path.join(d, "ours.json")))["benchmarks"]}
names = {"public_2000.html": "BM_public_lots_2000", "sales_500.html": "BM_orders_500",
         "lot_form_60.html": "BM_lot_form_60", "chats_300.html": "BM_contacts_300"}
print(f"{'page':<18}{'size':>9}{'rows':>7}{'ours ms':>10}{'bs4+lxml ms':>13}{'ratio':>8}")
for line in open(os.path.join(d, "peer.jsonl")):
    p = json.loads(line)
    b = ours[names[p["page"]]]
    ms = b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6
    size = os.path.getsize(os.path.join(d, p["page"])) / 1024
    print(f"{p['page']:<18}{size:>7.0f}KB{int(b['rows']):>7}{ms:>10.3f}{p['ms']:>13.1f}{p['ms'] / ms:>7.0f}x")
PY
