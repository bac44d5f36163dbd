#!/usr/bin/env bash
# Builds and runs the yt_page benchmark (2 MB watch page against curl).
# Usage: bench/yt_page_fetch.sh [build-dir] [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" bench_yt_page_fetch >/dev/null
exec "$build/bench/bench_yt_page_fetch" "${2:-21}"
