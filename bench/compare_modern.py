#!/usr/bin/python3
"""Whole-process decoding of the newer formats: kelprix against the formats'
own decoders (heif-convert, avifdec, dwebp, djxl) and libvips on the same
12-megapixel HEIC, AVIF, WebP and JPEG XL files, in the same run.

The files: a photograph of the corpus (files/jpg/junk_jpeg_header.jpg, 1024 x
768), tiled mirror-wise to 4000 x 3000 (a photo-like synthetic picture
without the corpus), written by heif-enc (quality 80), avifenc (8 bits,
speed 8, quantizers 20 to 30), cwebp (quality 80) and cjxl (distance 1).

Each program decodes the file: kelprix_load also draws it onto a white
24-bit raster, as the squeeze pipeline does, and kelprix-cli runs the whole
squeeze (load, draw, JPEG at quality 50, written to a temporary file); the
formats' tools write a PNG (the form they all write; dwebp and djxl also a
PPM, without the PNG compression); libvips copies the picture to its own
.v format. Wall time is the best of --runs; CPU time is user + system; peak
memory is the largest resident set. Ratios are our load's wall time to the
fastest peer's.

Usage: bench/compare_modern.py [--build build] [--runs 3]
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
TAIL = slice(-300, None)

MAKE_SOURCE = bench_common.TILED_PHOTO


def tool(name):
    path = shutil.which(name)
    if not path:
        raise SystemExit("%s not found (scripts/deps.sh test installs it)" % name)
    return path


def make_files(folder, corpus):
    source = os.path.join(folder, "photo-12mp.png")
    photo = os.path.join(corpus, "files", "jpg", "junk_jpeg_header.jpg")
    bench_common.python_child(MAKE_SOURCE, WIDTH, HEIGHT, photo, source)
    files = {
        "heic": [tool("heif-enc"), "-q", "80", "-o", "{out}", source],
        "avif": [tool("avifenc"), "-s", "8", "--min", "20", "--max", "30", "-j", "all", source, "{out}"],
        "webp": [tool("cwebp"), "-quiet", "-q", "80", source, "-o", "{out}"],
        "jxl": [tool("cjxl"), "-d", "1", source, "{out}"],
    }
    made = {}
    for ext, argv in files.items():
        path = os.path.join(folder, "photo-12mp." + ext)
        subprocess.run([a.replace("{out}", path) for a in argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made[ext] = path
    os.remove(source)
    return made


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--corpus", default=os.environ.get("KELPRIX_CORPUS", "../shared/corpus"))
    args = parser.parse_args()
    load = os.path.join(args.build, "bench", "kelprix_load")
    cli = os.path.join(args.build, "kelprix-cli")

    with tempfile.TemporaryDirectory(prefix="kelprix-modern-",
                                     dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as folder:
        files = make_files(folder, args.corpus)
        png, ppm, vips_out = (os.path.join(folder, n) for n in ("out.png", "out.ppm", "out.v"))
        vips = shutil.which("vips") or "vips"
        own = {
            "heic": [("heif-convert -> png", lambda f: [tool("heif-convert"), f, png])],
            "avif": [("avifdec -> png", lambda f: [tool("avifdec"), "-j", "all", f, png]),
                     ("heif-convert -> png", lambda f: [tool("heif-convert"), f, png])],
            "webp": [("dwebp -> png", lambda f: [tool("dwebp"), f, "-o", png]),
                     ("dwebp -> ppm", lambda f: [tool("dwebp"), f, "-ppm", "-o", ppm])],
            "jxl": [("djxl -> png", lambda f: [tool("djxl"), f, png]),
                    ("djxl -> ppm", lambda f: [tool("djxl"), f, ppm])],
        }
        jpeg_out = os.path.join(folder, "out.jpg")
        ours = [("kelprix load+draw", lambda f: [load, f]),
                ("kelprix squeeze", lambda f: [cli, "-q", "50", "-o", jpeg_out, f])]
        print("cores: %d, load average at start: %s" % (os.cpu_count() or 0, bench_common.load_average()))
        print("%-6s %-22s %8s %8s %8s %11s" % ("file", "program", "wall ms", "cpu ms", "peak MB", "vs fastest"))
        for ext, path in files.items():
            results = {}
            for label, argv in own[ext] + [("libvips copy -> .v", lambda f: [vips, "copy", f, vips_out])]:
                try:
                    results[label] = bench_common.measure(argv(path), args.runs, err_part=TAIL)
                except (OSError, RuntimeError) as e:
                    print("%-6s %-22s skipped: %s" % (ext, label, e))
            for label, (t, c, rss) in results.items():
                print("%-6s %-22s %8.1f %8.1f %8.1f" % (ext, label, t * 1000, c * 1000, rss / 2**20))
            best = bench_common.fastest(results, 0)
            for label, argv in ours:
                t, c, rss = bench_common.measure(argv(path), args.runs, err_part=TAIL)
                print("%-6s %-22s %8.1f %8.1f %8.1f %11s" % (ext, label, t * 1000, c * 1000, rss / 2**20,
                                                           bench_common.ratio(t, best)))
            print("%-6s file %.2f MB" % ("", os.path.getsize(path) / 2**20))
        print("ratios: our wall time / the fastest peer's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
