#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need,
# when they are missing (as root, or through sudo when it is available).
set -euo pipefail
packages=(cmake g++ make git libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev
          python3 python3-numpy python3-pytest python3-venv python3-pip
          qemu-user clang-14 libclang-rt-14-dev pkg-config libcli11-dev nlohmann-json3-dev)
missing=()
# Node.js often comes from elsewhere (with npm inside); Debian's npm would
# conflict with it, so ask for the commands, not the packages.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
