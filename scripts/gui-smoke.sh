#!/usr/bin/env bash
# Starts the window under a real X server (Xvfb) with a picture, takes a
# screenshot of the screen and checks that the window drew something.
# Usage: scripts/gui-smoke.sh BUILD_DIR [PICTURE]
set -euo pipefail
build=${1:?build dir}
root=$(cd "$(dirname "$0")/.." && pwd)
picture=${2:-}
work=$(mktemp -d)
cleanup() {
  [[ -n "${app:-}" ]] && kill "$app" 2>/dev/null || true
  [[ -n "${xvfb:-}" ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "$picture" ]]; then
  picture=$work/sample.bmp
  "$build/kelprix-cli" --make-sample "$picture" >/dev/null
fi
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done

DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/kelprix" "$picture" >"$work/app.log" 2>&1 &
app=$!
sleep 3
kill -0 "$app" 2>/dev/null || { echo "gui-smoke: kelprix exited early" >&2; cat "$work/app.log" >&2; exit 1; }

import=$(command -v import-im6.q16 || command -v import)
convert=$(command -v convert-im6.q16 || command -v convert)
DISPLAY=$display "$import" -window root "$work/shot.png"
# A blank screen has a single colour; the window shows panels, a slider and
# the picture, so the screenshot must hold many.
colours=$("$convert" "$work/shot.png" -format '%k' info:)
echo "gui-smoke: screenshot has $colours colours"
if (( colours < 50 )); then
  echo "gui-smoke: the screen looks blank" >&2
  cp "$work/shot.png" "$root/build-gui-smoke.png" 2>/dev/null || true
  exit 1
fi
