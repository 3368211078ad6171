#!/usr/bin/python3
"""What each opt-in encoder option of kelprix-cli saves on the corpus
photographs: total JPEG bytes per option set and quality, as a change to the
default encoding (baseline, standard Huffman tables, 4:2:0).

The photographs are read from their oracle renderings (expected/*.png), the
same list bench/compare_batch.py makes its batch from. Sizes only: nothing
here is timed.

Usage: bench/encoder_options.py [--cli build/kelprix-cli] [--corpus ../shared/corpus]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_batch import PHOTOGRAPHS  # noqa: E402

OPTION_SETS = [
    ("default", []),
    ("--optimize", ["--optimize"]),
    ("--progressive", ["--progressive"]),
    ("--sampling 422", ["--sampling", "422"]),
    ("--sampling 444", ["--sampling", "444"]),
    ("--progressive --sampling 444", ["--progressive", "--sampling", "444"]),
]


def total_bytes(cli, options, quality, files):
    run = subprocess.run([cli, "--json", "-q", str(quality)] + options + files, capture_output=True, check=True)
    records = [r for r in json.loads(run.stdout) if "path" in r]
    if not all(r["ok"] for r in records):
        sys.exit(f"failed: {[r for r in records if not r['ok']]}")
    return sum(r["jpeg_bytes"] for r in records)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(root, "build", "kelprix-cli"))
    parser.add_argument("--corpus", default=os.environ.get("KELPRIX_CORPUS",
                                                           os.path.join(os.path.dirname(root), "shared", "corpus")))
    args = parser.parse_args()
    files = [os.path.join(args.corpus, "expected", p + ".png") for p in PHOTOGRAPHS]
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        sys.exit(f"corpus files not found: {missing}")
    qualities = (50, 75, 90)
    print(f"{len(files)} corpus photographs; total JPEG bytes, and the change to the default")
    print(f"{'options':>30}" + "".join(f"{'q' + str(q):>18}" for q in qualities))
    base = {q: total_bytes(args.cli, [], q, files) for q in qualities}
    for name, options in OPTION_SETS:
        cells = []
        for q in qualities:
            size = base[q] if not options else total_bytes(args.cli, options, q, files)
            cells.append(f"{size:>9} {100.0 * (size - base[q]) / base[q]:+6.1f}%")
        print(f"{name:>30}" + "".join(f"{c:>18}" for c in cells))


if __name__ == "__main__":
    main()
