#!/usr/bin/env bash
# Installs the Debian packages Kelprix needs, only those that are missing.
# Usage: scripts/deps.sh GROUP...   (groups: build test ci bench)
set -euo pipefail

declare -A groups=(
  [build]="build-essential cmake ninja-build pkg-config libjpeg62-turbo-dev zlib1g-dev libdeflate-dev qt6-base-dev"
  # libpng, cjpeg, netpbm, ImageMagick and Pillow serve the tests as
  # independent oracles and writers of real files only.
  [test]="libgtest-dev libpng-dev libjpeg-turbo-progs netpbm imagemagick python3-pil"
  # The window's smoke test runs under a real X server and takes a screenshot.
  [ci]="clang libclang-rt-14-dev clang-format xvfb xauth imagemagick"
  # Peers the benchmarks measure against, on the same input in the same run.
  [bench]="libbenchmark-dev python3 python3-pil imagemagick libvips-tools netpbm libjpeg-turbo-progs"
)

wanted=()
for group in "$@"; do
  [[ -n "${groups[$group]+x}" ]] || { echo "deps.sh: unknown group '$group'" >&2; exit 2; }
  for pkg in ${groups[$group]}; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      wanted+=("$pkg")
    fi
  done
done
[[ ${#wanted[@]} -eq 0 ]] && exit 0

echo "Installing: ${wanted[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps.sh: run as root or install: ${wanted[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${wanted[@]}"
