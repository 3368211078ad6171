#!/usr/bin/python3
"""Squeezing to a goal, against a plain squeeze and the peers, in one run.

1. Speed, on a 24 megapixel photo-like picture (a BMP written here), the
   median wall time of

     kelprix-cli -q 75                       a plain squeeze (the base)
     kelprix-cli --max-size B                the highest quality under B bytes
     kelprix-cli --auto-quality              the lowest quality keeping the score
     kelprix-cli --auto-quality --max-size B both
     jpegoptim -S B/1024 --stdout in.jpg     jpegoptim's own size search, on the
                                             picture encoded at quality 95
     a bisection over cjpeg's quality        one cjpeg process per step

   with the ratio to the plain squeeze. B is 80% of the plain squeeze's size.

2. A table on the shared corpus's photographs: the quality, size and score
   that --auto-quality chooses, the quality --max-size chooses for that same
   size (it may be higher: sizes repeat), the quality a bisection with cjpeg
   finds for that size, and the size jpegoptim -S reaches for it.

With --before OTHER-CLI (another build, e.g. main's), its plain squeeze,
--max-size and --auto-quality are timed in the same run, for before/after
figures under the same load.

Usage: bench/compare_goal.py [--cli build/kelprix-cli] [--before OTHER-CLI] [--runs 3] [--corpus ../shared/corpus]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402
from compare_cjpeg import write_bmp  # noqa: E402

PHOTOGRAPHS = ["files/pcd/hopper.pcd", "files/jpg/testorig.jpg", "files/pdd/birthday.pdd", "files/psd/hopper.psd"]


def cjpeg_size(cjpeg, ppm, quality, out):
    subprocess.run([cjpeg, "-dct", "float", "-baseline", "-quality", str(quality), "-outfile", out, ppm], check=True)
    return os.path.getsize(out)


def cjpeg_bisection(cjpeg, ppm, budget, out):
    """The highest quality whose cjpeg encoding fits budget (0 when none does)."""
    lo, hi = 0, 101
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if cjpeg_size(cjpeg, ppm, mid, out) <= budget:
            lo = mid
        else:
            hi = mid
    return lo


def cli_json(cli, args):
    result = subprocess.run([cli, "--json"] + args, capture_output=True, text=True)
    return json.loads(result.stdout)[0]


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(bench_common.ROOT, "build", "kelprix-cli"))
    parser.add_argument("--before", help="another kelprix-cli to time alongside (e.g. main's)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--corpus", default=os.path.join(os.path.dirname(bench_common.ROOT), "shared", "corpus"))
    args = parser.parse_args()
    cjpeg, jpegoptim = shutil.which("cjpeg"), shutil.which("jpegoptim")
    if not cjpeg or not jpegoptim:
        sys.exit("cjpeg or jpegoptim not found: scripts/deps.sh bench")

    work = tempfile.mkdtemp(prefix="kelprix-goal-")
    try:
        bmp, ppm = os.path.join(work, "in.bmp"), os.path.join(work, "in.ppm")
        out, q95 = os.path.join(work, "out.jpg"), os.path.join(work, "q95.jpg")
        write_bmp(bmp, 6000, 4000)
        subprocess.run([args.cli, "--raster", ppm, bmp], check=True, stdout=subprocess.DEVNULL)
        cjpeg_size(cjpeg, ppm, 95, q95)
        plain = cli_json(args.cli, ["-q", "75", bmp])
        budget = plain["jpeg_bytes"] * 8 // 10
        rows = [
            ("plain squeeze -q 75", lambda: bench_common.run_checked([args.cli, "-q", "75", "-o", out, "--overwrite", bmp])),
            ("--max-size", lambda: bench_common.run_checked(
                [args.cli, "--max-size", str(budget), "-o", out, "--overwrite", bmp])),
            ("--auto-quality", lambda: bench_common.run_checked(
                [args.cli, "--auto-quality", "-o", out, "--overwrite", bmp])),
            ("--auto-quality --max-size", lambda: bench_common.run_checked(
                [args.cli, "--auto-quality", "--max-size", str(budget), "-o", out, "--overwrite", bmp])),
        ]
        if args.before:
            rows += [
                ("before: plain squeeze -q 75", lambda: bench_common.run_checked(
                    [args.before, "-q", "75", "-o", out, "--overwrite", bmp])),
                ("before: --max-size", lambda: bench_common.run_checked(
                    [args.before, "--max-size", str(budget), "-o", out, "--overwrite", bmp])),
                ("before: --auto-quality", lambda: bench_common.run_checked(
                    [args.before, "--auto-quality", "-o", out, "--overwrite", bmp])),
            ]
        rows += [
            ("jpegoptim -S (from q95 JPEG)", lambda: bench_common.run_checked(
                [jpegoptim, "-S%d" % (budget // 1024), "--stdout", q95])),
            ("cjpeg bisection", lambda: cjpeg_bisection(cjpeg, ppm, budget, out)),
        ]
        print(f"24 MP photo-like picture, budget {budget} bytes, {args.runs} runs, {bench_common.load_average()}")
        base = None
        for name, fn in rows:
            fn()  # warm the page cache
            t = timed(fn, args.runs)
            base = base or t
            print(f"  {name:32} {t * 1000:8.0f} ms  {t / base:6.2f}x plain")
        fit = cli_json(args.cli, ["--max-size", str(budget), bmp])
        auto = cli_json(args.cli, ["--auto-quality", bmp])
        print(f"  --max-size chose quality {fit['quality']} ({fit['jpeg_bytes']} bytes); cjpeg bisection "
              f"{cjpeg_bisection(cjpeg, ppm, budget, out)}; --auto-quality chose {auto['quality']} "
              f"(score {auto['score']}, {auto['jpeg_bytes']} bytes)")

        if not os.path.isdir(args.corpus):
            print("corpus not found: table skipped")
            return
        print()
        print(f"{'photograph':28} {'auto q':>6} {'bytes':>8} {'score':>8} {'size q':>6} {'cjpeg q':>7} {'jpegoptim':>9}")
        for rel in PHOTOGRAPHS:
            path = os.path.join(args.corpus, rel)
            if not os.path.exists(path):
                continue
            auto = cli_json(args.cli, ["--auto-quality", path])
            if not auto.get("ok"):
                print(f"{rel:28} {auto.get('error')}")
                continue
            size = auto["jpeg_bytes"]
            fit = cli_json(args.cli, ["--max-size", str(size), path])
            ppm = os.path.join(work, "photo.ppm")
            subprocess.run([args.cli, "--raster", ppm, "--overwrite", path], check=True, stdout=subprocess.DEVNULL)
            bisected = cjpeg_bisection(cjpeg, ppm, size, out)
            cjpeg_size(cjpeg, ppm, 95, q95)
            optimised = os.path.join(work, "optimised.jpg")
            with open(optimised, "wb") as f:
                subprocess.run([jpegoptim, "-S%d" % max(1, size // 1024), "--stdout", q95], stdout=f, check=True,
                               stderr=subprocess.DEVNULL)
            print(f"{rel:28} {auto['quality']:6} {size:8} {auto['score']:8.4f} {fit['quality']:6} {bisected:7}"
                  f" {os.path.getsize(optimised):9}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
