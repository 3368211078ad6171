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
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 4000, 3000

MAKE_FILES = r"""
import os, sys
from PIL import Image
WIDTH, HEIGHT, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ramp_v = Image.linear_gradient("L").resize((WIDTH, HEIGHT))
ramp_h = ramp_v.transpose(Image.Transpose.ROTATE_90).resize((WIDTH, HEIGHT))
noise = Image.effect_noise((WIDTH, HEIGHT), 24)
r = Image.blend(ramp_v, noise, 0.25)
g = Image.blend(ramp_h, ramp_v, 0.5)
b = Image.blend(ramp_h, noise, 0.25)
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
    subprocess.run(["/usr/bin/python3", "-c", MAKE_FILES, str(WIDTH), str(HEIGHT), folder], check=True)
    return [(name, os.path.join(folder, "photo-12mp%s.gif" % suffix))
            for name, suffix in (("plain", ""), ("interl", "-interlaced"), ("anim", "-animated"))]


def measure(argv, runs):
    """Best wall time (s), best CPU time (user + system, s) and largest peak
    RSS (bytes) over `runs` runs. On a shared machine CPU time is the steadier
    figure; both are reported."""
    best, cpu, peak = None, None, 0
    for _ in range(runs):
        start = time.perf_counter()
        with open(os.devnull, "wb") as null:
            proc = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(proc.pid, 0)
            err = proc.stderr.read().decode(errors="replace")
            proc.stderr.close()
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError("%s failed: %s" % (argv[0], err.strip()))
        used = usage.ru_utime + usage.ru_stime
        best = elapsed if best is None else min(best, elapsed)
        cpu = used if cpu is None else min(cpu, used)
        peak = max(peak, usage.ru_maxrss * 1024)
    return best, cpu, peak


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
        "pillow": lambda f: ["/usr/bin/python3", "-c",
                             "import sys; from PIL import Image; Image.open(sys.argv[1]).load()", f],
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
                    results[peer] = measure(argv(path), args.runs)
                except (OSError, RuntimeError) as e:
                    print("%-6s %-18s skipped: %s" % (name, peer, e))
            for peer, (t, c, rss) in results.items():
                print("%-6s %-18s %8.1f %8.1f %8.1f" % (name, peer, t * 1000, c * 1000, rss / 2**20))
            fastest_wall = min(t for t, _, _ in results.values()) if results else None
            fastest_cpu = min(c for _, c, _ in results.values()) if results else None
            jpeg = os.path.join(folder, "out.jpg")
            for label, argv in (("kelprix load", [load, "--load-only", path]),
                                ("kelprix load+draw", [load, path]),
                                ("kelprix-cli squeeze", [cli, "-o", jpeg, path])):
                t, c, rss = measure(argv, args.runs)
                print("%-6s %-18s %8.1f %8.1f %8.1f %11s %11s %8.2fx" % (
                    name, label, t * 1000, c * 1000, rss / 2**20,
                    "%.2fx" % (t / fastest_wall) if fastest_wall else "-",
                    "%.2fx" % (c / fastest_cpu) if fastest_cpu else "-", rss / decoded))
            print("       file %.1f MB, decoded picture %.1f MB; ratios: ours / fastest peer, peak memory / decoded"
                  % (os.path.getsize(path) / 2**20, decoded / 2**20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
