#!/usr/bin/env bash
# Builds the library and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
"$BUILD_DIR/examples/transformer_qkv" "$@"
