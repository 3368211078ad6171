#!/usr/bin/python3
"""Whole-process PNG decoding: kelprix_load against pngtopnm (netpbm) and
Pillow on the same 12-megapixel files, in the same run.

Each program decodes the file (kelprix_load also draws it onto a white 24-bit
raster, as the squeeze pipeline does; pngtopnm writes PPM to /dev/null; Pillow
loads the pixels). Wall time is the best of --runs; peak memory is the
largest resident set of the process (os.wait4). Ratios are ours to the
fastest peer, and our peak memory to the decoded picture (width x height x
channels bytes).

Usage: bench/compare_png.py [--kelprix build/bench/kelprix_load] [--runs 5]
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

WIDTH, HEIGHT = 4000, 3000


MAKE_FILES = r"""
import os, sys
from PIL import Image
""" + bench_common.PHOTO_BANDS + r"""
WIDTH, HEIGHT, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r, g, b, a = photo_bands(WIDTH, HEIGHT)
for name, mode, bands in (("rgb", "RGB", (r, g, b)), ("rgba", "RGBA", (r, g, b, a))):
    Image.merge(mode, bands).save(os.path.join(folder, "photo-12mp-%s.png" % name))
"""


def make_files(folder):
    """Photo-like pictures written by Pillow (zlib level 6, adaptive filters).
    A child process makes them: Linux carries a parent's peak resident set
    into the children it starts, so this process must stay small."""
    bench_common.python_child(MAKE_FILES, WIDTH, HEIGHT, folder)
    return {name: (os.path.join(folder, "photo-12mp-%s.png" % name), channels)
            for name, channels in (("rgb", 3), ("rgba", 4))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kelprix", default="build/bench/kelprix_load")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    peers = {
        "pngtopnm": lambda f: [shutil.which("pngtopnm") or "pngtopnm", f],
        "pillow": lambda f: [bench_common.PYTHON, "-c", bench_common.PILLOW_LOAD, f],
    }
    with tempfile.TemporaryDirectory(prefix="kelprix-png-") as folder:
        files = make_files(folder)
        print("%-5s %-16s %8s %8s %8s %11s %11s %9s" % ("file", "program", "wall ms", "cpu ms", "peak MB",
                                                           "wall ratio", "cpu ratio", "mem ratio"))
        for name, (path, channels) in files.items():
            decoded = WIDTH * HEIGHT * channels
            results = {}
            for peer, argv in peers.items():
                try:
                    results[peer] = bench_common.measure(argv(path), args.runs)
                except (OSError, RuntimeError) as e:
                    print("%-5s %-16s skipped: %s" % (name, peer, e))
            for peer, (t, c, rss) in results.items():
                print("%-5s %-16s %8.1f %8.1f %8.1f" % (name, peer, t * 1000, c * 1000, rss / 2**20))
            fastest_wall = bench_common.fastest(results, 0)
            fastest_cpu = bench_common.fastest(results, 1)
            for label, argv in (("kelprix load", [args.kelprix, "--load-only", path]),
                                ("kelprix load+draw", [args.kelprix, path])):
                t, c, rss = bench_common.measure(argv, args.runs)
                print("%-5s %-16s %8.1f %8.1f %8.1f %11s %11s %8.2fx" % (
                    name, label, t * 1000, c * 1000, rss / 2**20,
                    bench_common.ratio(t, fastest_wall), bench_common.ratio(c, fastest_cpu), rss / decoded))
            print("      file %.1f MB, decoded picture %.1f MB; ratios: ours / fastest peer, peak memory / decoded"
                  % (os.path.getsize(path) / 2**20, decoded / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
