#!/usr/bin/env bash
# Builds and runs the upload_window benchmark (1 GiB clip against curl -T).
# Usage: bench/upload_window.sh [build-dir] [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" bench_upload_window >/dev/null
exec "$build/bench/bench_upload_window" "${2:-3}"
