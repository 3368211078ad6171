#!/usr/bin/python3
"""Whole-process TIFF comparison: squeezing (TIFF in, JPEG at quality 50 out)
and decoding, Kelprix against libvips, Pillow, ImageMagick, tifftopnm and
tiff2rgba on the same files, in the same run.

The pictures are real photographs of the corpus (files/jpg, the largest one)
mirrored into tiles of 12 and 24 megapixels, with a little sensor-like noise
so that no compressor finds whole repeated tiles. libtiff's tiffcp writes
each one three ways: stored, deflate and LZW (both with the horizontal
predictor, as libvips and Photoshop write them), in its default strips; and
the LZW one once more as BigTIFF (tiffcp -8), whose figures are also given
against the classic file's. A bilevel page of the same size (lines of text
drawn by Pillow, as a scanned document holds them) goes into Group 4 fax.

Squeeze: kelprix-cli -q 50 -o out.jpg; vips copy in.tif out.jpg[Q=50] (on
all processors and with VIPS_CONCURRENCY=1); Pillow open, convert to RGB,
save at quality 50; ImageMagick convert -quality 50.
Decode: kelprix_load (load and draw onto the white 24-bit raster, as the
pipeline does); tifftopnm to /dev/null; tiff2rgba to a temporary file.

Wall time is the best of --runs (interleaved), CPU time (user + system) the
best as well, peak memory the largest resident set (os.wait4). Ratios are
ours / the fastest peer (below 1: Kelprix is faster), and our peak memory /
the decoded picture (width x height x 3 bytes).

Usage: bench/compare_tiff.py [--build build] [--runs 5] [--sizes 12,24]
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

SIZES = {12: (4000, 3000), 24: (6000, 4000)}

MAKE_PICTURE = r"""
import glob, os, sys
from PIL import Image, ImageChops
corpus, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
photos = []
for path in glob.glob(os.path.join(corpus, "files", "jpg", "*")):
    try:
        im = Image.open(path)
        if im.mode == "RGB":
            photos.append((im.size[0] * im.size[1], path))
    except Exception:
        pass
photo = Image.open(max(photos)[1]).convert("RGB")
w, h = photo.size
flips = [photo, photo.transpose(Image.Transpose.FLIP_LEFT_RIGHT),
         photo.transpose(Image.Transpose.FLIP_TOP_BOTTOM), photo.transpose(Image.Transpose.ROTATE_180)]
canvas = Image.new("RGB", (width, height))
for ty in range(0, height, h):
    for tx in range(0, width, w):
        canvas.paste(flips[(tx // w + 2 * (ty // h)) % 4], (tx, ty))
# Gaussian noise of sigma 3 around 128, a different field per channel.
noise = Image.effect_noise((width, height), 3)
noise = Image.merge("RGB", (noise, noise.transpose(Image.Transpose.FLIP_LEFT_RIGHT),
                            noise.transpose(Image.Transpose.FLIP_TOP_BOTTOM)))
canvas = ImageChops.add(canvas, noise, 1.0, -128)
canvas.save(out)
"""


MAKE_PAGE = r"""
import sys
from PIL import Image, ImageDraw, ImageFont
width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
page = Image.new("1", (width, height), 1)
draw = ImageDraw.Draw(page)
try:
    font = ImageFont.truetype("DejaVuSans.ttf", 36)
except OSError:
    font = ImageFont.load_default()
words = "the quick brown fox jumps over the lazy dog 0123456789 archive page scanned at 300 dpi".split()
line = 0
for y in range(120, height - 120, 48):
    text = " ".join(words[(line + k) % len(words)] for k in range(60))
    draw.text((150, y), text, font=font, fill=0)
    line += 7
draw.rectangle((100, 60, width - 100, 70), fill=0)
page.save(out)
"""


def make_files(corpus, folder, megapixels):
    """The TIFFs of one size. A child process draws the picture: Linux
    carries a parent's peak resident set into the children it starts."""
    width, height = SIZES[megapixels]
    base = os.path.join(folder, "photo-%dmp-base.tif" % megapixels)
    bench_common.python_child(MAKE_PICTURE, corpus, width, height, base)
    files = {}
    for kind, codec, extra in (("stored", "none", []), ("deflate", "zip:2", []), ("lzw", "lzw:2", []),
                               ("lzw-bigtiff", "lzw:2", ["-8"])):
        path = os.path.join(folder, "photo-%dmp-%s.tif" % (megapixels, kind))
        subprocess.run(["tiffcp", "-c", codec] + extra + [base, path], check=True)
        files[kind] = path
    os.remove(base)
    page = os.path.join(folder, "page-%dmp-base.tif" % megapixels)
    bench_common.python_child(MAKE_PAGE, width, height, page)
    files["g4"] = os.path.join(folder, "page-%dmp-g4.tif" % megapixels)
    subprocess.run(["tiffcp", "-c", "g4", page, files["g4"]], check=True)
    os.remove(page)
    return (width, height), files


def measure(programs, runs):
    """Runs every program `runs` times, interleaved; best wall and CPU time,
    largest peak memory per program. Programs that fail are dropped."""
    results = {name: [] for name in programs}
    for _ in range(runs):
        for name, (argv, env) in programs.items():
            if results.get(name) is None:
                continue
            try:
                results[name].append(bench_common.run_checked(argv, env, err_part=slice(200)))
            except (OSError, RuntimeError) as e:
                print("  %s skipped: %s" % (name, e))
                results[name] = None
    return {name: (min(r[0] for r in rs), min(r[1] for r in rs), max(r[2] for r in rs))
            for name, rs in results.items() if rs}


def report(title, results, ours, decoded):
    peers = {name: r for name, r in results.items() if name not in ours}
    fastest_wall = bench_common.fastest(peers, 0)
    fastest_cpu = bench_common.fastest(peers, 1)
    print(title)
    print("  %-22s %8s %8s %8s %10s %10s %9s" % ("program", "wall ms", "cpu ms", "peak MB", "wall/best", "cpu/best",
                                                 "mem/pic"))
    for name, (wall, cpu, rss) in sorted(results.items(), key=lambda kv: kv[1][0]):
        mine = name in ours
        print("  %-22s %8.0f %8.0f %8.1f %10s %10s %9s" % (
            name, wall * 1000, cpu * 1000, rss / 2**20,
            bench_common.ratio(wall, fastest_wall, "%.2f", "") if mine else "",
            bench_common.ratio(cpu, fastest_cpu, "%.2f", "") if mine else "",
            "%.2f" % (rss / decoded) if mine else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(bench_common.ROOT, "build"))
    parser.add_argument("--corpus", default=os.environ.get("KELPRIX_CORPUS", os.path.join(bench_common.ROOT, "..",
                                                                                             "shared", "corpus")))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="12,24")
    parser.add_argument("--only", default="squeeze,decode")
    parser.add_argument("--kinds", default="stored,deflate,lzw,lzw-bigtiff,g4")
    args = parser.parse_args()
    cli = os.path.join(args.build, "kelprix-cli")
    load = os.path.join(args.build, "bench", "kelprix_load")
    for tool in ("tiffcp", "vips", "tifftopnm", "tiff2rgba", "convert-im6.q16"):
        if not shutil.which(tool):
            print("%s not found (scripts/deps.sh bench): its rows are skipped" % tool)
    if not glob.glob(os.path.join(args.corpus, "files", "jpg", "*")):
        sys.exit("corpus photographs not found: set KELPRIX_CORPUS")

    pillow = ("import sys\nfrom PIL import Image\n"
              "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], quality=50)")
    with tempfile.TemporaryDirectory(prefix="kelprix-tiff-") as folder:
        out = os.path.join(folder, "out.jpg")
        rgba = os.path.join(folder, "out-rgba.tif")
        for megapixels in (int(s) for s in args.sizes.split(",")):
            (width, height), files = make_files(args.corpus, folder, megapixels)
            decoded = width * height * 3
            ours = {}  # (task, kind) -> (wall, cpu) of our program
            for kind, path in files.items():
                if kind not in args.kinds.split(","):
                    continue
                label = "%d MP %s TIFF (%.1f MB file, %.1f MB picture)" % (
                    megapixels, kind, os.path.getsize(path) / 2**20, decoded / 2**20)
                if "squeeze" in args.only:
                    programs = {
                        "kelprix-cli": ([cli, "-q", "50", "-o", out, path], None),
                        "vips": (["vips", "copy", path, out + "[Q=50]"], None),
                        "vips 1 thread": (["vips", "copy", path, out + "[Q=50]"], {"VIPS_CONCURRENCY": "1"}),
                        "pillow": ([bench_common.PYTHON, "-c", pillow, path, out], None),
                        "imagemagick": (["convert-im6.q16", path, "-quality", "50", out], None),
                    }
                    results = measure(programs, args.runs)
                    report("squeeze, " + label, results, {"kelprix-cli"}, decoded)
                    if "kelprix-cli" in results:
                        ours[("squeeze", kind)] = results["kelprix-cli"]
                if "decode" in args.only:
                    programs = {
                        "kelprix_load": ([load, path], None),
                        "tifftopnm": (["tifftopnm", path], None),
                        "tiff2rgba": (["tiff2rgba", path, rgba], None),
                    }
                    results = measure(programs, args.runs)
                    report("decode, " + label, results, {"kelprix_load"}, decoded)
                    if "kelprix_load" in results:
                        ours[("decode", kind)] = results["kelprix_load"]
            for task in ("squeeze", "decode"):
                big, classic = ours.get((task, "lzw-bigtiff")), ours.get((task, "lzw"))
                if big and classic:
                    print("%s, %d MP LZW as BigTIFF against classic TIFF: wall %s, cpu %s" % (
                        task, megapixels, bench_common.ratio(big[0], classic[0]),
                        bench_common.ratio(big[1], classic[1])))
            for path in files.values():
                os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
