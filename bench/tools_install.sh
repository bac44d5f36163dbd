#!/usr/bin/env bash
# Builds and runs the tools install benchmark.
# Usage: bench/tools_install.sh [build-dir] [rounds]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
ninja -C "$build" bench_tools_install >/dev/null
exec "$build/bench/bench_tools_install" "${2:-3}"
