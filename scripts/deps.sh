#!/usr/bin/env bash
# Installs the Debian packages Kelprix needs, only those that are missing.
# Usage: scripts/deps.sh GROUP...   (groups: build test ci bench oracle)
set -euo pipefail

declare -A groups=(
  [build]="build-essential cmake ninja-build pkg-config libjpeg62-turbo-dev zlib1g-dev libdeflate-dev qt6-base-dev
    libopenjp2-7-dev libcairo2-dev libfontconfig-dev fonts-dejavu-core liblcms2-dev libexiv2-dev
    nlohmann-json3-dev libheif-dev libwebp-dev libjxl-dev"
  # libpng, cjpeg, netpbm, giflib's tools, libtiff's tools, Ghostscript, ImageMagick, Pillow
  # and OpenJPEG's tools serve the tests as independent oracles and writers of
  # real files only; so do exiftool and Little CMS's tools for orientation,
  # colour profiles and metadata, with the free ICC profiles of Debian;
  # scikit-image for the structural similarity of the perceptual score.
  [test]="libgtest-dev libpng-dev libjpeg-turbo-progs netpbm giflib-tools libtiff-tools ghostscript imagemagick python3-pil libopenjp2-tools
    libimage-exiftool-perl liblcms2-utils icc-profiles-free colord-data python3-skimage
    libheif-examples libavif-bin webp libjxl-tools"
  # The window's smoke test runs under a real X server and takes a screenshot.
  [ci]="clang libclang-rt-14-dev clang-format xvfb xauth imagemagick"
  # Peers the benchmarks measure against, on the same input in the same run.
  [bench]="libbenchmark-dev python3 python3-pil imagemagick libvips-tools netpbm libjpeg-turbo-progs libopenjp2-tools giflib-tools libtiff-tools jpegoptim eatmydata"
  # LibreOffice renders metafiles for the comparison script; never needed to build or test.
  [oracle]="libreoffice-draw"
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
