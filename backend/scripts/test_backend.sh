#!/usr/bin/env bash
# Builds the ggml backend and its host (llama.cpp's tree from the ggml fetch:
# ggml with the CPU backend, test-backend-ops) in BUILD_DIR/backend, then
# runs its tests: the backend against direct cpu_linear calls, bit for bit,
# and llama.cpp's test-backend-ops on every MUL_MAT case it generates.
#
# usage: backend/scripts/test_backend.sh [--end-to-end] [--llama-bench]
#   --end-to-end   also libllama, the synthetic model and the test of its
#                  logits with and without the backend
#   --llama-bench  also llama.cpp's common library and llama-bench (for the
#                  benchmark's llama-bench case, bench/llama_bench.sh)
#
# Needs a build of cpu_linear in BUILD_DIR (default build/; scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
dir=${BACKEND_BUILD_DIR:-$build/backend}
end_to_end=OFF
llama_bench=OFF
for arg in "$@"; do
  case "$arg" in
    --end-to-end) end_to_end=ON ;;
    --llama-bench) llama_bench=ON ;;
    *) echo "usage: $0 [--end-to-end] [--llama-bench]" >&2; exit 2 ;;
  esac
done
[ -f "$build/libcpu_linear.so" ] || { echo "no cpu_linear build in $build (run scripts/build.sh)" >&2; exit 1; }
jobs=$(nproc)
cmake -S "$root/backend" -B "$dir" -DCMAKE_BUILD_TYPE=Release "-DCPU_LINEAR_BUILD_DIR=$build" \
  "-DGGML_CPU_LINEAR_END_TO_END=$end_to_end" "-DGGML_CPU_LINEAR_LLAMA_BENCH=$llama_bench" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
