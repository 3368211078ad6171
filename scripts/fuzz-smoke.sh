#!/usr/bin/env bash
# Runs every libFuzzer target of a KELPRIX_FUZZ build for a few seconds,
# seeded with its folders of the real-file corpus (fuzz/seeds.txt) and its own
# small seed files (fuzz/seeds/<target>/).
# Usage: scripts/fuzz-smoke.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
build=${1:?build dir}
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${KELPRIX_CORPUS:-$root/../shared/corpus}
work=$(mktemp -d)
# Library caches kept until exit are not findings.
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
trap 'rm -rf "$work"' EXIT

status=0
while read -r target exts; do
  [[ -z "$target" || "$target" == \#* ]] && continue
  binary="$build/fuzz/$target"
  [[ -x "$binary" ]] || { echo "fuzz-smoke: $binary missing" >&2; status=1; continue; }
  seeds=()
  for ext in $exts; do
    for sub in files bad; do
      [[ -d "$corpus/$sub/$ext" ]] && seeds+=("$corpus/$sub/$ext")
    done
  done
  [[ -d "$root/fuzz/seeds/$target" ]] && seeds+=("$root/fuzz/seeds/$target")
  mkdir -p "$work/$target"
  echo "== $target: ${seconds}s over ${#seeds[@]} seed folders"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/$target" "${seeds[@]}" 2> "$work/$target.log"; then
    echo "fuzz-smoke: $target found a failure:" >&2
    tail -n 60 "$work/$target.log" >&2
    mkdir -p "$root/build-fuzz-findings" && cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* \
      "$root/build-fuzz-findings/" 2>/dev/null || true
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/$target.log" | sed 's/^/   /'
  fi
done < "$root/fuzz/seeds.txt"
exit $status
