#!/usr/bin/env bash
# The interface's figures: bundle size gzipped, first useful paint in headless Chromium, and how the lots view
# (5000 lots) and the journal (2000 entries) keep up with a scroll and a filter. Builds ui/ first.
set -euo pipefail
cd "$(dirname "$0")/../.."
(cd ui && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; } && npm run --silent build >/dev/null)
node bench/ui/bench.mjs
