#!/usr/bin/env bash
# Builds everything and runs the whole test suite, in four passes:
#   release   the Release build, every test and a short benchmark run;
#   sanitize  every test again, built with AddressSanitizer and
#             UndefinedBehaviorSanitizer (GCC); then, when valgrind is
#             installed, the process-exit child of the release build under
#             valgrind (label "valgrind": it cannot run a sanitizer's build);
#   tsan      the threading tests (label "threads": pool, concurrent
#             callers, fork), built with ThreadSanitizer (GCC);
#   fuzz      the request fuzzer under libFuzzer (clang-14, with ASan and
#             UBSan) for FUZZ_SECONDS (default 60), from the seed corpus in
#             tests/fuzz_corpus.
#
# usage: scripts/test.sh [--quick | --pass NAME ...] [-- CMAKE_ARGS...]
#   --quick      the release pass only
#   --pass NAME  only the named passes (repeatable), in the order above
#   CMAKE_ARGS   given to every configuration, for example
#                -DCPU_LINEAR_GGML_SOURCE_DIR=/path/to/ggml
#
# Build directories: BUILD_DIR (default build/) and, unless set,
# ASAN_BUILD_DIR, TSAN_BUILD_DIR and FUZZ_BUILD_DIR next to it with the
# suffixes -asan, -tsan and -fuzz.  All four share one ggml download.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
asan_dir=${ASAN_BUILD_DIR:-$BUILD_DIR-asan}
tsan_dir=${TSAN_BUILD_DIR:-$BUILD_DIR-tsan}
fuzz_dir=${FUZZ_BUILD_DIR:-$BUILD_DIR-fuzz}
fuzz_seconds=${FUZZ_SECONDS:-60}

passes=()
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) passes=(release) ;;
    --pass) passes+=("$2"); shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) echo "usage: $0 [--quick | --pass release|sanitize|tsan|fuzz ...] [-- CMAKE_ARGS...]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#passes[@]} -eq 0 ] && passes=(release sanitize tsan fuzz)
wanted() { local p; for p in "${passes[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

jobs=$(nproc)
cmake_args+=("-DCPU_LINEAR_GGML_CACHE_DIR=$BUILD_DIR/_deps/ggml-src")
# Tests that load the library into programs built without the sanitizers
# (the installed-package consumer, the README's examples, Python, the Rust
# binding's tests built by cargo, the NaN injection), and the host projects
# that build cpu_linear afresh without them: the sanitizers' runtimes must
# start first in a process, so these run in the release pass only.
not_sanitized='^(install_.*|subproject_.*|readme_examples|python_.*|rust_.*|bench_.*|.*_py|.*_nan)$'

step() { printf '\n=== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
# configure DIR ARGS...: the project in DIR, quietly.
configure() {
  local dir=$1; shift
  "$root/scripts/ensure_packages.sh"
  cmake -S "$root" -B "$dir" "$@" "${cmake_args[@]}" >/dev/null
}

if wanted release; then
  step "release: build"
  "$root/scripts/build.sh" "${cmake_args[@]}"
  step "release: tests"
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" -LE valgrind
  # The benchmark's short run end to end, every output written: it must
  # finish and write sound JSON Lines; its times are printed, never judged.
  step "release: cpu_linear_bench --quick"
  "$BUILD_DIR/bench/cpu_linear_bench" --quick --json "$BUILD_DIR/bench-quick.jsonl" \
    --markdown "$BUILD_DIR/bench-quick.md" --plot "$BUILD_DIR/bench-quick.svg"
  /usr/bin/python3 "$root/bench/check_json.py" "$BUILD_DIR/bench-quick.jsonl"
  # The ggml backend (backend/), in a project of its own beside this build:
  # its host (llama.cpp's tree from the ggml fetch: ggml, test-backend-ops,
  # libllama), the backend against direct calls bit for bit, test-backend-ops
  # on every MUL_MAT case, and the synthetic model's logits with and without
  # the backend.
  step "release: ggml backend"
  "$root/backend/scripts/test_backend.sh" --end-to-end
fi

# sanitizer_build DIR FLAGS [CMAKE_ARGS...] [-- BUILD_ARGS...]
sanitizer_build() {
  local dir=$1 flags=$2; shift 2
  local args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  configure "$dir" -DCMAKE_BUILD_TYPE=Release -DCPU_LINEAR_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "${args[@]}"
  cmake --build "$dir" -j "$jobs" "$@"
}

if wanted sanitize; then
  step "sanitize: build (ASan + UBSan)"
  sanitizer_build "$asan_dir" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
  step "sanitize: tests"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$asan_dir" --output-on-failure -j "$jobs" -E "$not_sanitized"
  if command -v valgrind >/dev/null; then
    step "sanitize: the exit child under valgrind (release build)"
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$BUILD_DIR" -j "$jobs" --target exit_child
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" -L valgrind
  else
    step "sanitize: valgrind not installed, the exit child is not run under it"
  fi
fi

if wanted tsan; then
  step "tsan: build (ThreadSanitizer, the threading tests)"
  sanitizer_build "$tsan_dir" "-fsanitize=thread -fno-omit-frame-pointer -g" \
    -- --target threads_test stress_test fork_test idle_test
  step "tsan: tests"
  # The forked children start threads of their own (a pool); TSan supports
  # that, but by default refuses it after a multithreaded parent forks.
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0} \
    ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" -L threads
fi

if wanted fuzz; then
  step "fuzz: build (clang-14, libFuzzer, ASan + UBSan)"
  sanitizer_build "$fuzz_dir" \
    "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -- --target request_fuzzer
  step "fuzz: $fuzz_seconds s"
  # New inputs go to a corpus of the build's, never into the seeds.
  mkdir -p "$fuzz_dir/fuzz_corpus"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$fuzz_dir/fuzz/request_fuzzer" -max_total_time="$fuzz_seconds" -timeout=60 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$fuzz_dir/" "$fuzz_dir/fuzz_corpus" "$root/tests/fuzz_corpus"
fi

step "all passes done: ${passes[*]}"
