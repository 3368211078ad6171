#!/usr/bin/python3
"""Whole-process squeeze of Photoshop and SGI files: kelprix-cli against
Pillow and ImageMagick on the same 12-megapixel files, in the same run.

The files are a photo-like RGB picture written by ImageMagick as a PackBits
(RLE) Photoshop file, a stored (raw) Photoshop file and a run-length SGI file.
Each program reads the file and writes it as a JPEG of quality 50:

  kelprix-cli -q 50 -o out.jpg FILE            (read, draw, encode, save)
  python3 + Pillow: open, convert to RGB, save quality 50
  convert-im6.q16 FILE[0] -quality 50 out.jpg  (the merged image of a PSD)

and, to show the readers alone, kelprix_load FILE (read and draw onto the
24-bit raster) and Pillow's load(). Wall time and CPU time (user + system)
are the best of --runs; peak memory is the largest resident set of the
process (os.wait4). Ratios are ours to the fastest peer, and our peak memory
to the decoded picture (width x height x 3 bytes).

Usage: bench/compare_psd_sgi.py [--cli build/kelprix-cli]
                                [--load build/bench/kelprix_load] [--runs 5]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

WIDTH, HEIGHT = 4000, 3000

MAKE_SOURCE = r"""
import sys
from PIL import Image
""" + bench_common.PHOTO_BANDS + r"""
WIDTH, HEIGHT, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r, g, b, _ = photo_bands(WIDTH, HEIGHT)
Image.merge("RGB", (r, g, b)).save(path)
"""

PILLOW_SQUEEZE = ("import sys; from PIL import Image; "
                  "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], quality=50)")


def magick():
    return shutil.which("convert-im6.q16") or shutil.which("convert")


def make_files(folder):
    """The source picture (Pillow, in a child process so that this one stays
    small: Linux carries a parent's peak resident set into its children),
    then ImageMagick's Photoshop and SGI files of it."""
    source = os.path.join(folder, "source.png")
    bench_common.python_child(MAKE_SOURCE, WIDTH, HEIGHT, source)
    files = {}
    for name, ext, options in (("psd-rle", "psd", ["-compress", "RLE"]),
                               ("psd-raw", "psd", ["-compress", "None"]),
                               ("sgi-rle", "sgi", ["-compress", "RLE"])):
        path = os.path.join(folder, "photo-12mp-%s.%s" % (name, ext))
        subprocess.run([magick(), source] + options + [path], check=True)
        files[name] = path
    os.remove(source)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(bench_common.ROOT, "build", "kelprix-cli"))
    parser.add_argument("--load", default=os.path.join(bench_common.ROOT, "build", "bench", "kelprix_load"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not magick():
        sys.exit("ImageMagick not found: scripts/deps.sh bench")

    with tempfile.TemporaryDirectory(prefix="kelprix-psd-sgi-") as folder:
        files = make_files(folder)
        out = os.path.join(folder, "out.jpg")
        decoded = WIDTH * HEIGHT * 3
        print("%-8s %-18s %8s %8s %8s %11s %10s %9s" % ("file", "program", "wall ms", "cpu ms", "peak MB",
                                                        "wall ratio", "cpu ratio", "mem ratio"))
        for name, path in files.items():
            merged = path + "[0]" if path.endswith(".psd") else path
            for task, peers, ours in (
                    ("squeeze",
                     {"pillow": [bench_common.PYTHON, "-c", PILLOW_SQUEEZE, path, out],
                      "imagemagick": [magick(), merged, "-quality", "50", out]},
                     ("kelprix-cli", [args.cli, "-q", "50", "-o", out, path])),
                    ("load",
                     {"pillow load": [bench_common.PYTHON, "-c", bench_common.PILLOW_LOAD, path]},
                     ("kelprix_load", [args.load, path]))):
                results = {}
                for peer, argv in peers.items():
                    try:
                        results[peer] = bench_common.measure(argv, args.runs)
                    except (OSError, RuntimeError) as e:
                        print("%-8s %-18s skipped: %s" % (name, peer, e))
                for peer, (t, c, rss) in results.items():
                    print("%-8s %-18s %8.1f %8.1f %8.1f" % (name, peer, t * 1000, c * 1000, rss / 2**20))
                fastest_wall = bench_common.fastest(results, 0)
                fastest_cpu = bench_common.fastest(results, 1)
                label, argv = ours
                t, c, rss = bench_common.measure(argv, args.runs)
                print("%-8s %-18s %8.1f %8.1f %8.1f %11s %10s %8.2fx" % (
                    name, label, t * 1000, c * 1000, rss / 2**20,
                    bench_common.ratio(t, fastest_wall), bench_common.ratio(c, fastest_cpu), rss / decoded))
            print("         file %.1f MB, decoded picture %.1f MB; ratios: ours / fastest peer, peak memory / decoded"
                  % (os.path.getsize(path) / 2**20, decoded / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
