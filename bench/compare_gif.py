#!/usr/bin/python3
"""Whole-process GIF decoding: kelprix_load against giftopnm (netpbm),
gif2rgb (giflib), Pillow and libvips on the same 12-megapixel files, in the
same run.

Each program decodes the file: giftopnm writes PPM to /dev/null, gif2rgb
writes RGB triplets to /dev/null, Pillow loads the pixels, libvips computes
the mean of every pixel ("vips avg"). kelprix_load loads the file and draws it
onto a white 24-bit raster, as the squeeze pipeline does before encoding
("load" stops after loading); "kelprix-cli squeeze" runs the whole pipeline,
JPEG encoding at quality 50 included. Wall time is the best of --runs; CPU
time (user + system) the best too; peak memory is the largest resident set of
the process (os.wait4). Ratios are ours to the fastest peer, and our peak
memory to the decoded picture (width x height x 3 bytes).

Files: a photo-like picture quantized by Pillow to 256 colours with
Floyd-Steinberg dithering, written plain, interlaced, and as the first of two
frames (which makes Kelprix start its animation painter).

Usage: bench/compare_gif.py [--build build] [--runs 5]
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
r, g, b, _ = photo_bands(WIDTH, HEIGHT)
photo = Image.merge("RGB", (r, g, b)).quantize(256, dither=Image.Dither.FLOYDSTEINBERG)
photo.save(os.path.join(folder, "photo-12mp.gif"))
photo.save(os.path.join(folder, "photo-12mp-interlaced.gif"), interlace=True)
second = photo.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
photo.save(os.path.join(folder, "photo-12mp-animated.gif"), save_all=True, append_images=[second],
           duration=100, loop=0)
"""


def make_files(folder):
    """The pictures, written by a child process: Linux carries a parent's peak
    resident set into the children it starts, so this process must stay small."""
    bench_common.python_child(MAKE_FILES, WIDTH, HEIGHT, folder)
    return [(name, os.path.join(folder, "photo-12mp%s.gif" % suffix))
            for name, suffix in (("plain", ""), ("interl", "-interlaced"), ("anim", "-animated"))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    load = os.path.join(args.build, "bench", "kelprix_load")
    cli = os.path.join(args.build, "kelprix-cli")

    peers = {
        "giftopnm": lambda f: [shutil.which("giftopnm") or "giftopnm", f],
        "gif2rgb": lambda f: [shutil.which("gif2rgb") or "gif2rgb", "-1", "-o", os.devnull, f],
        "pillow": lambda f: [bench_common.PYTHON, "-c", bench_common.PILLOW_LOAD, f],
        "vips": lambda f: [shutil.which("vips") or "vips", "avg", f],
    }
    with tempfile.TemporaryDirectory(prefix="kelprix-gif-") as folder:
        files = make_files(folder)
        decoded = WIDTH * HEIGHT * 3
        print("%-6s %-18s %8s %8s %8s %11s %11s %9s" % ("file", "program", "wall ms", "cpu ms", "peak MB",
                                                          "wall ratio", "cpu ratio", "mem ratio"))
        for name, path in files:
            results = {}
            for peer, argv in peers.items():
                try:
                    results[peer] = bench_common.measure(argv(path), args.runs)
                except (OSError, RuntimeError) as e:
                    print("%-6s %-18s skipped: %s" % (name, peer, e))
            for peer, (t, c, rss) in results.items():
                print("%-6s %-18s %8.1f %8.1f %8.1f" % (name, peer, t * 1000, c * 1000, rss / 2**20))
            fastest_wall = bench_common.fastest(results, 0)
            fastest_cpu = bench_common.fastest(results, 1)
            jpeg = os.path.join(folder, "out.jpg")
            for label, argv in (("kelprix load", [load, "--load-only", path]),
                                ("kelprix load+draw", [load, path]),
                                ("kelprix-cli squeeze", [cli, "-o", jpeg, path])):
                t, c, rss = bench_common.measure(argv, args.runs)
                print("%-6s %-18s %8.1f %8.1f %8.1f %11s %11s %8.2fx" % (
                    name, label, t * 1000, c * 1000, rss / 2**20,
                    bench_common.ratio(t, fastest_wall), bench_common.ratio(c, fastest_cpu), rss / decoded))
            print("       file %.1f MB, decoded picture %.1f MB; ratios: ours / fastest peer, peak memory / decoded"
                  % (os.path.getsize(path) / 2**20, decoded / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
