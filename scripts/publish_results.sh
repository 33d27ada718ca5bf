#!/usr/bin/env bash
# Regenerates the published results in docs/results/: the full benchmark run
# (scripts/run_main.sh) with the goals, its JSON Lines, its tables in Markdown
# and its roofline picture.  Run it on a quiet machine; it takes minutes.
# Extra arguments go to the benchmark (e.g. --square4096 for a shorter run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/docs/results
mkdir -p "$out"
"$root/scripts/run_main.sh" --targets --json "$out/results.jsonl" --markdown "$out/README.md" \
  --plot "$out/roofline.svg" "$@"
/usr/bin/python3 "$root/bench/check_json.py" "$out/results.jsonl"
