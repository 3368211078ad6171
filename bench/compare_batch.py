#!/usr/bin/python3
"""A batch of 1,000 pictures squeezed to JPEG at quality 50: kelprix-cli
against ImageMagick's mogrify and jpegoptim on the same files, in one run.

The files are made here from the corpus photographs (their oracle renderings
under expected/, so that every photograph counts whatever readers we have):
each is cropped a little differently and scaled to one of several sizes
(long side 200 to 1600 pixels), then written by Pillow as BMP, PNG, JPEG
(quality 90) or Targa (raw and run-length), and as PPM when our portable map
reader reads it. The programs run on all the files (jpegoptim on the JPEG
ones only, the only ones it takes):

  ours         kelprix-cli -q 50 -j N --quiet --out-dir OUT IN
  ours --optimize  the same with optimized Huffman tables, as mogrify writes them
  ours no fsync    the same under eatmydata (when installed): what our saves'
               flush to disk before each rename costs; the peers flush nothing
  mogrify      mogrify -path OUT -quality 50 -format jpg IN/*        (one process)
  mogrify xN   the same over N slices of the files at once (xargs -P N)
  jpegoptim    jpegoptim -m50 -s -q -d OUT IN/*.jpg                  (one process)
  jpegoptim xN the same over N slices at once
  ours (JPEG)  kelprix-cli on the JPEG files only, as jpegoptim gets them

N is --jobs (2: the machine's two cores). Each command runs --runs times,
interleaved with the others; the table gives the best and the median wall
time, the CPU time (user + system) of the best run, the output bytes, and
our wall and CPU times as ratios to each peer's (below 1: we are faster; the
CPU ratio is the steadier on a shared machine). The load
average before and after is printed: other work on the machine slows every
program alike only roughly, so compare figures of one run.

Usage: bench/compare_batch.py [--cli build/kelprix-cli] [--runs 3] [--files 1000]
                              [--jobs 2] [--corpus ../shared/corpus] [--keep DIR]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

# Photographs of the corpus, by the path of the file their rendering comes from.
PHOTOGRAPHS = [
    "jpg/junk_jpeg_header.jpg",
    "jpg/5dhtsegments.jpg",
    "jpg/testorig.jpg",
    "jpeg/peacock.s1x1-444.jpeg",
    "rle/blauesglas_8.rle",
    "tif/hopper.tif",
    "tif/zackthecat.tif",
    "tif/tiff_strip_ycbcr_jpeg_2x2_sampling.tif",
]

LONG_SIDES = [200, 400, 640, 1024, 1600]
LONG_SIDE_WEIGHTS = [3, 3, 2, 1, 1]

MAKE_FILES = r"""
import os, random, sys
from PIL import Image
corpus, folder, count, seed, with_ppm = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
photos = [Image.open(os.path.join(corpus, "expected", p + ".png")).convert("RGB") for p in sys.argv[6].split(",")]
sides = [int(s) for s in sys.argv[7].split(",")]
weights = [int(w) for w in sys.argv[8].split(",")]
formats = ["bmp", "png", "jpg", "tga", "tga-rle"] + (["ppm"] if with_ppm else [])
rng = random.Random(seed)
for i in range(count):
    photo = photos[i % len(photos)]
    w, h = photo.size
    # A crop of 80 to 100 percent at a random place, so that no two files are alike.
    f = rng.uniform(0.8, 1.0)
    cw, ch = max(8, int(w * f)), max(8, int(h * f))
    x, y = rng.randint(0, w - cw), rng.randint(0, h - ch)
    side = rng.choices(sides, weights)[0]
    scale = side / max(cw, ch)
    picture = photo.crop((x, y, x + cw, y + ch)).resize((max(1, round(cw * scale)), max(1, round(ch * scale))),
                                                        Image.Resampling.LANCZOS)
    kind = formats[i % len(formats)]
    name = os.path.join(folder, "p%04d" % i)
    if kind == "bmp":
        picture.save(name + ".bmp")
    elif kind == "png":
        picture.save(name + ".png", compress_level=6)
    elif kind == "jpg":
        picture.save(name + ".jpg", quality=90)
    elif kind == "tga":
        picture.save(name + ".tga", compression=None)
    elif kind == "tga-rle":
        picture.save(name + ".tga", compression="tga_rle")
    else:
        picture.save(name + ".ppm")
"""


def ppm_reader_landed(cli, work):
    """True when kelprix-cli reads a portable pixel map."""
    path = os.path.join(work, "probe.ppm")
    with open(path, "wb") as f:
        f.write(b"P6\n2 2\n255\n" + bytes(12))
    ok = subprocess.run([cli, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    os.remove(path)
    return ok


def run(argv, out_dir):
    """Runs argv with a fresh, empty out_dir; returns (wall s, cpu s). jpegoptim
    exits 1 when it leaves a file as it was (xargs then 123): not a failure."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    result = bench_common.run(argv)
    tolerated = (0, 1, 123) if any("jpegoptim" in a for a in argv[:12]) else (0,)
    if result.code not in tolerated:
        sys.exit(f"failed ({result.code}): {' '.join(argv[:6])} ...\n{result.err[:2000]}")
    return result.wall, result.cpu


def output_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def sliced(tool_argv, files, jobs):
    """`tool_argv FILES...` over `jobs` slices of the files at once."""
    per = -(-len(files) // jobs)
    return ["xargs", "-0", "-P", str(jobs), "-n", str(per), "-a", files_list(files)] + tool_argv


_lists = {}


def files_list(files):
    key = tuple(files)
    if key not in _lists:
        fd, path = tempfile.mkstemp(prefix="kelprix-batch-list-")
        with os.fdopen(fd, "wb") as f:
            f.write(b"\0".join(p.encode() for p in files))
        _lists[key] = path
    return _lists[key]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default=os.path.join(bench_common.ROOT, "build", "kelprix-cli"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--corpus", default=os.environ.get(
        "KELPRIX_CORPUS", os.path.join(os.path.dirname(bench_common.ROOT), "shared", "corpus")))
    parser.add_argument("--keep", help="make the files in this folder and keep them")
    args = parser.parse_args()
    mogrify, jpegoptim, eatmydata = shutil.which("mogrify"), shutil.which("jpegoptim"), shutil.which("eatmydata")
    if not mogrify or not jpegoptim:
        sys.exit("mogrify or jpegoptim not found: scripts/deps.sh bench")
    if not os.path.isdir(os.path.join(args.corpus, "expected")):
        sys.exit(f"corpus not found at {args.corpus}: give --corpus or set KELPRIX_CORPUS")

    work = tempfile.mkdtemp(prefix="kelprix-bench-batch-")
    try:
        src = args.keep or os.path.join(work, "in")
        os.makedirs(src, exist_ok=True)
        with_ppm = ppm_reader_landed(args.cli, work)
        bench_common.python_child(MAKE_FILES, args.corpus, src, args.files, 16, int(with_ppm), ",".join(PHOTOGRAPHS),
                                  ",".join(map(str, LONG_SIDES)), ",".join(map(str, LONG_SIDE_WEIGHTS)))
        files = sorted(os.path.join(src, f) for f in os.listdir(src))
        jpegs = [f for f in files if f.endswith(".jpg")]
        by_ext = {}
        for f in files:
            by_ext[os.path.splitext(f)[1]] = by_ext.get(os.path.splitext(f)[1], 0) + 1
        in_bytes = sum(os.path.getsize(f) for f in files)
        print(f"{len(files)} files, {in_bytes / 2**20:.1f} MB: " +
              ", ".join(f"{n} {e[1:]}" for e, n in sorted(by_ext.items())) +
              ("" if with_ppm else " (no PPM: our portable map reader has not landed)"))
        print(f"{len(jpegs)} JPEG files, {sum(os.path.getsize(f) for f in jpegs) / 2**20:.1f} MB, for jpegoptim")

        out = os.path.join(work, "out")
        j = str(args.jobs)
        commands = [
            ("ours", [args.cli, "-q", "50", "-j", j, "--quiet", "--out-dir", out, src]),
            ("ours --optimize", [args.cli, "-q", "50", "-j", j, "--quiet", "--optimize", "--out-dir", out, src]),
        ]
        if eatmydata:
            commands.append(("ours no fsync", [eatmydata, args.cli, "-q", "50", "-j", j, "--quiet", "--out-dir", out, src]))
        commands += [
            ("mogrify", [mogrify, "-path", out, "-quality", "50", "-format", "jpg"] + files),
            (f"mogrify x{j}", sliced([mogrify, "-path", out, "-quality", "50", "-format", "jpg"], files, args.jobs)),
            ("ours (JPEG)", [args.cli, "-q", "50", "-j", j, "--quiet", "--out-dir", out] + jpegs),
            ("jpegoptim", [jpegoptim, "-m50", "-s", "-q", "-d", out] + jpegs),
            (f"jpegoptim x{j}", sliced([jpegoptim, "-m50", "-s", "-q", "-d", out], jpegs, args.jobs)),
        ]
        results = {name: [] for name, _ in commands}
        sizes = {}
        load_before = os.getloadavg()
        for name, argv in commands:  # warm the page cache
            run(argv, out)
        for _ in range(args.runs):
            for name, argv in commands:
                results[name].append(run(argv, out))
                sizes[name] = output_bytes(out)
        load_after = os.getloadavg()

        print(f"load average before {bench_common.load_average(load_before)}, "
              f"after {bench_common.load_average(load_after)}, {os.cpu_count()} processors")
        print(f"{'command':>16} {'best s':>8} {'median s':>9} {'cpu s':>7} {'out MB':>7} {'wall ours/peer':>15}"
              f" {'cpu ours/peer':>14}")
        best = {name: min(r, key=lambda t: t[0]) for name, r in results.items()}
        for name, _ in commands:
            wall, cpu = best[name]
            median = statistics.median(t for t, _ in results[name])
            ours_wall, ours_cpu = best["ours (JPEG)" if "jpegoptim" in name else "ours"]
            ratios = "" if name.startswith("ours") else f"{ours_wall / wall:15.2f} {ours_cpu / cpu:14.2f}"
            print(f"{name:>16} {wall:8.2f} {median:9.2f} {cpu:7.2f} {sizes[name] / 2**20:7.2f} {ratios}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for path in _lists.values():
            os.remove(path)


if __name__ == "__main__":
    main()
