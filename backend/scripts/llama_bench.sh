#!/usr/bin/env bash
# The llama-bench case of the benchmark: llama.cpp's llama-bench on the
# synthetic model (random weights, Q4_K_M layout, the matrices of an 8B
# model), prompt 512 and generation 128 tokens, on 1 and all processors, with
# the CPU backend alone and with the cpu_linear backend beside it; prints the
# tokens per second of both and their ratio.
#
# usage: backend/scripts/llama_bench.sh [LAYERS (default 4)] [REPETITIONS (default 5)]
# Builds what it needs in BUILD_DIR/backend (cpu_linear must be built in
# BUILD_DIR, default build/: scripts/build.sh).  THREADS (default "1 $(nproc)")
# chooses the thread counts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
dir=${BACKEND_BUILD_DIR:-$build/backend}
layers=${1:-4}
reps=${2:-5}
threads=${THREADS:-"1 $(nproc)"}
[ -f "$build/libcpu_linear.so" ] || { echo "no cpu_linear build in $build (run scripts/build.sh)" >&2; exit 1; }
cmake -S "$root/backend" -B "$dir" -DCMAKE_BUILD_TYPE=Release "-DCPU_LINEAR_BUILD_DIR=$build" \
  -DGGML_CPU_LINEAR_LLAMA_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target llama-bench make_synthetic_llama ggml-cpu_linear >&2
model="$dir/synthetic-llama-${layers}l-q4_k_m.gguf"
[ -f "$model" ] || "$dir/bin/make_synthetic_llama" "$model" "$layers"
out="$dir/llama-bench.jsonl"
: > "$out"
# One process per run, the two alternating (CPU, then with cpu_linear, REPETITIONS
# times), so that a change of the machine's load meets both alike; medians of
# the runs.  (One process per thread count also because cpu_linear's pool is
# sized by a process's first call.)
bench() {
  "$dir/bin/llama-bench" -m "$model" -p 512 -n 128 -t "$1" -r 1 -o jsonl 2>/dev/null | sed "s/^{/{\"with\":\"$2\",/" >> "$out"
}
for t in $threads; do
  for ((rep = 0; rep < reps; ++rep)); do
    bench "$t" CPU
    GGML_BACKEND_PATH="$dir/bin/libggml-cpu_linear.so" bench "$t" CPU_LINEAR
  done
done
/usr/bin/python3 - "$out" "$layers" "$reps" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
runs = {}
for r in rows:
    test = "pp%d" % r["n_prompt"] if r["n_prompt"] else "tg%d" % r["n_gen"]
    runs.setdefault((r["n_threads"], test), {}).setdefault(r["with"], []).append(r["avg_ts"])
print("llama-bench, synthetic Llama (%s layers, 8B matrices, Q4_K_M): tokens/s, median of %s alternating runs (min-max)"
      % (sys.argv[2], sys.argv[3]))
print("| threads | test | CPU backend | with cpu_linear | ratio |")
print("|---:|---|---:|---:|---:|")
def cell(v): return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
for (t, test), v in sorted(runs.items()):
    c, l = v.get("CPU"), v.get("CPU_LINEAR")
    if not c or not l: continue
    print("| %d | %s | %s | %s | %.2fx |" % (t, test, cell(c), cell(l), statistics.median(l) / statistics.median(c)))
PY
