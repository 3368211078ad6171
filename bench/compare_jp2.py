#!/usr/bin/python3
"""Whole-process JPEG 2000 decoding: kelprix against opj_decompress (one
thread, as shipped, and on every core), Pillow, ImageMagick and libvips on the
same 12-megapixel files, in the same run.

The files: a photograph of the corpus (files/jpg/junk_jpeg_header.jpg, 1024 x
768), tiled mirror-wise to 4000 x 3000 and written by opj_compress, once
losslessly and once at 20:1 (irreversible wavelet), each in 1024 x 1024 tiles
and in one tile. Without the corpus a photo-like synthetic picture is used.

Each program decodes the file: kelprix_load also draws it onto a white 24-bit
raster, as the squeeze pipeline does, and kelprix-cli runs the whole squeeze
(load, draw, JPEG at quality 50, written to a temporary file); opj_decompress
writes raw samples to a temporary file; Pillow loads the pixels; ImageMagick
converts to PPM on /dev/null; libvips computes the average (which decodes
every pixel). Wall time is the best of --runs; CPU time is user + system;
peak memory is the largest resident set of the process (os.wait4). Ratios are
ours to the fastest peer (and to the fastest single-threaded peer), and our
peak memory to the decoded picture (width x height x 3 bytes).

Usage: bench/compare_jp2.py [--build build] [--runs 5]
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

# A failing program's message quotes the end of its stderr.
TAIL = slice(-300, None)

MAKE_SOURCE = bench_common.TILED_PHOTO


def make_files(folder, corpus):
    """The source picture (in a child process: Linux carries a parent's peak
    resident set into its children) and the four JP2 files."""
    source = os.path.join(folder, "photo-12mp.ppm")
    photo = os.path.join(corpus, "files", "jpg", "junk_jpeg_header.jpg")
    bench_common.python_child(MAKE_SOURCE, WIDTH, HEIGHT, photo, source)
    compress = shutil.which("opj_compress")
    if not compress:
        raise SystemExit("opj_compress not found (libopenjp2-tools)")
    files = {}
    for name, options in (("lossless-tiled", ["-t", "1024,1024"]),
                          ("20to1-tiled", ["-I", "-r", "20", "-t", "1024,1024"]),
                          ("lossless-1tile", []),
                          ("20to1-1tile", ["-I", "-r", "20"])):
        path = os.path.join(folder, "photo-12mp-%s.jp2" % name)
        subprocess.run([compress, "-i", source, "-o", path] + options, check=True, stdout=subprocess.DEVNULL)
        files[name] = path
    os.remove(source)
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--corpus", default=os.environ.get("KELPRIX_CORPUS", "../shared/corpus"))
    args = parser.parse_args()
    load = os.path.join(args.build, "bench", "kelprix_load")
    cli = os.path.join(args.build, "kelprix-cli")

    with tempfile.TemporaryDirectory(prefix="kelprix-jp2-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as folder:
        files = make_files(folder, args.corpus)
        raw = os.path.join(folder, "out.raw")
        opj = shutil.which("opj_decompress") or "opj_decompress"
        peers = {
            "opj_decompress -threads 1": (lambda f: [opj, "-i", f, "-o", raw, "-threads", "1"], True),
            "opj_decompress (default)": (lambda f: [opj, "-i", f, "-o", raw], True),
            "opj_decompress ALL_CPUS": (lambda f: [opj, "-i", f, "-o", raw, "-threads", "ALL_CPUS"], False),
            "pillow": (lambda f: [bench_common.PYTHON, "-c", bench_common.PILLOW_LOAD, f], True),
            "imagemagick": (lambda f: [shutil.which("convert-im6.q16") or "convert", f, "ppm:/dev/null"], False),
            "libvips": (lambda f: [shutil.which("vips") or "vips", "avg", f], False),
        }
        jpeg_out = os.path.join(folder, "out.jpg")
        ours = {
            "kelprix load+draw": lambda f: [load, f],
            "kelprix squeeze": lambda f: [cli, "-q", "50", "-o", jpeg_out, f],
        }
        print("cores: %d, load average at start: %s" % (os.cpu_count() or 0, bench_common.load_average()))
        print("%-15s %-27s %8s %8s %8s %10s %10s %9s" % ("file", "program", "wall ms", "cpu ms", "peak MB",
                                                       "vs fastest", "vs 1-core", "mem/pic"))
        decoded = WIDTH * HEIGHT * 3
        for name, path in files.items():
            results = {}
            for peer, (argv, single) in peers.items():
                try:
                    results[peer] = bench_common.measure(argv(path), args.runs, err_part=TAIL) + (single,)
                except (OSError, RuntimeError) as e:
                    print("%-15s %-27s skipped: %s" % (name, peer, e))
            for peer, (t, c, rss, _) in results.items():
                print("%-15s %-27s %8.1f %8.1f %8.1f %10s %10s %8.2fx" % (name, peer, t * 1000, c * 1000,
                                                                      rss / 2**20, "", "", rss / decoded))
            fastest = bench_common.fastest(results, 0)
            fastest_single = bench_common.fastest(results, 0, keep=lambda r: r[3])
            for label, argv in ours.items():
                t, c, rss = bench_common.measure(argv(path), args.runs, err_part=TAIL)
                print("%-15s %-27s %8.1f %8.1f %8.1f %10s %10s %8.2fx" % (
                    name, label, t * 1000, c * 1000, rss / 2**20,
                    bench_common.ratio(t, fastest), bench_common.ratio(t, fastest_single), rss / decoded))
            print("%-15s file %.1f MB, decoded picture %.1f MB" % ("", os.path.getsize(path) / 2**20,
                                                                  decoded / 2**20))
        print("ratios: our wall time / the fastest peer's (all, and single-threaded ones); "
              "peak memory / decoded picture")
    return 0


if __name__ == "__main__":
    sys.exit(main())
