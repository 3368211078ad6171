#!/usr/bin/python3
"""Whole-process comparison of a kelprix-cli squeeze with cjpeg on the same BMP.

For 12 and 24 megapixel photo-like pictures (24-bit BMP files written here),
runs

  kelprix-cli -q 50 -o out.jpg in.bmp          (read, draw, encode, reload, save)
  cjpeg -dct float -baseline -quality 50 in.bmp (read, encode, write)

several times each, interleaved, and reports the median wall time, the peak
resident memory and the ratios ours / cjpeg, measured in the same run. The two
outputs must be byte-identical.

Usage: bench/compare_cjpeg.py [--cli build/kelprix-cli] [--runs 5]
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402


def write_bmp(path, width, height, seed=42):
    """A 24-bit bottom-up BMP of gradients and noise (photo-like for the encoder).

    Rows are drawn from 256 precomputed variants (one per vertical gradient
    step, each with its own noise), which keeps generation fast in Python."""
    rng = random.Random(seed)
    stride = (width * 3 + 3) & ~3
    pad = bytes(stride - width * 3)
    xs = [x * 255 // width for x in range(width)]
    variants = []
    for gy in range(256):
        row = bytearray(width * 3)
        for x in range(width):
            n = rng.randrange(24) - 12
            row[3 * x] = min(255, max(0, xs[x] + n))
            row[3 * x + 1] = min(255, max(0, (xs[x] + gy) // 2 + n))
            row[3 * x + 2] = min(255, max(0, gy + n))
        variants.append(bytes(row) + pad)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height, 0, 0, 0, 0))
        for y in range(height - 1, -1, -1):
            f.write(variants[y * 255 // max(1, height - 1)])


def run(cmd):
    """Runs cmd; returns (wall seconds, peak RSS in bytes). Exits on failure."""
    result = bench_common.run(cmd)
    if result.code != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{result.err}")
    return result.wall, result.peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(bench_common.ROOT, "build", "kelprix-cli"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quality", type=int, default=50)
    args = parser.parse_args()
    cjpeg = shutil.which("cjpeg")
    if not cjpeg:
        sys.exit("cjpeg not found: scripts/deps.sh bench")

    work = tempfile.mkdtemp(prefix="kelprix-bench-")
    try:
        print(f"{'picture':>10} {'ours ms':>9} {'cjpeg ms':>9} {'ratio':>6} {'ours MB':>8} {'cjpeg MB':>9} {'raster MB':>9} {'mem/raster':>10}")
        for label, (w, h) in (("12 MP", (4000, 3000)), ("24 MP", (6000, 4000))):
            bmp = os.path.join(work, f"{w}x{h}.bmp")
            write_bmp(bmp, w, h)
            ours_out = os.path.join(work, "ours.jpg")
            theirs_out = os.path.join(work, "theirs.jpg")
            ours_cmd = [args.cli, "-q", str(args.quality), "-o", ours_out, bmp]
            theirs_cmd = [cjpeg, "-dct", "float", "-baseline", "-quality", str(args.quality), "-outfile", theirs_out, bmp]
            ours, theirs = [], []
            run(ours_cmd), run(theirs_cmd)  # warm the page cache
            for _ in range(args.runs):
                ours.append(run(ours_cmd))
                theirs.append(run(theirs_cmd))
            with open(ours_out, "rb") as a, open(theirs_out, "rb") as b:
                same = a.read() == b.read()
            ot = statistics.median(t for t, _ in ours)
            tt = statistics.median(t for t, _ in theirs)
            om = max(m for _, m in ours)
            tm = max(m for _, m in theirs)
            raster = w * h * 3
            print(f"{label:>10} {ot * 1000:9.0f} {tt * 1000:9.0f} {ot / tt:6.2f} {om / 2**20:8.1f} {tm / 2**20:9.1f}"
                  f" {raster / 2**20:9.1f} {om / raster:10.2f}" + ("" if same else "  OUTPUT DIFFERS"))
            if not same:
                sys.exit("outputs differ")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
