#!/usr/bin/env bash
# Builds the library and its benchmark (ggml and OpenBLAS included) and runs
# the main job: cpu_linear_bench, the full run unless told otherwise.  Every
# argument goes to the benchmark:
#   scripts/run_main.sh                       the full run
#   scripts/run_main.sh --quick               under a minute
#   scripts/run_main.sh --json r.jsonl --plot roofline.svg --markdown r.md
#   scripts/run_main.sh --compare before.jsonl after.jsonl
# (cpu_linear_bench --help explains every option and column;
# scripts/publish_results.sh regenerates docs/results/.)
# BUILD_DIR (default build/) and JOBS (default: all processors) steer the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/ensure_packages.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} >/dev/null
# Build output to stderr: stdout is the table.
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target cpu_linear_bench >&2
exec "$build/bench/cpu_linear_bench" "$@"
