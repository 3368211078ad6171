#!/usr/bin/python3
"""Whole-process comparison of Kelprix's resampler and quarter turn with peers.

Every tool runs as its own process on the same 24-bit BMP: read it, operate,
write the raster as PPM. Wall time and peak RSS come from os.wait4; ratios are
peer time / Kelprix time measured in the same run (above 1: Kelprix is faster).

  downscale  6000 x 4000 (24 MP) to 25%, Lanczos-3
  upscale    1632 x 1224 (2 MP) to 200%, Lanczos-3
  rotate     6000 x 4000 a quarter turn clockwise

Peers: Pillow (Debian python3-pil, Image.resize with LANCZOS, Image.transpose),
ImageMagick (convert -filter Lanczos -resize), libvips (vips resize --kernel
lanczos3 --gap 0 and vips rot d90, with VIPS_CONCURRENCY=1 and with its default;
libvips reads BMP through ImageMagick, so a reference row "vips 1 thread .v" runs
it on the same picture in its own format).
Kelprix runs as build/bench/kelprix_op (the pipeline's loader, the operations
of kelprix-cli, the raster writer), on all processors and on one.

Usage: bench/compare_resample.py [--build build] [--runs 3] [--only downscale,upscale,rotate]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

PILLOW = r"""
import sys
from PIL import Image
src, dst, op = sys.argv[1:4]
im = Image.open(src)
if op == "resize":
    lanczos = getattr(Image, "Resampling", Image).LANCZOS
    im = im.resize((int(sys.argv[4]), int(sys.argv[5])), lanczos)
else:
    im = im.transpose(getattr(Image, "Transpose", Image).ROTATE_270)
im.save(dst)
"""


def run(cmd, env=None):
    """Runs cmd with its output discarded; returns (seconds, peak RSS in MB)."""
    seconds, _, peak = bench_common.run_quiet(cmd, env)
    return seconds, peak / 2**20


def ppm_size(path):
    with open(path, "rb") as f:
        fields = []
        while len(fields) < 4:
            line = f.readline()
            if not line.startswith(b"#"):
                fields += line.split()
    return int(fields[1]), int(fields[2])


def tasks(tmp, op_tool):
    big = os.path.join(tmp, "24mp.bmp")
    small = os.path.join(tmp, "2mp.bmp")
    out = os.path.join(tmp, "out.ppm")
    vips_single = {"VIPS_CONCURRENCY": "1"}
    # libvips reads BMP through ImageMagick; the same pictures in its own
    # format show its resampler without that cost (a reference row, not a peer
    # on the same input).
    big_v = os.path.join(tmp, "24mp.v")
    small_v = os.path.join(tmp, "2mp.v")
    return big, small, out, {
        "downscale": (big, (1500, 1000), [
            ("kelprix", [op_tool, big, out, "--percent", "25"], None),
            ("kelprix 1 thread", [op_tool, "--threads", "1", big, out, "--percent", "25"], None),
            ("pillow", [bench_common.PYTHON, "-c", PILLOW, big, out, "resize", "1500", "1000"], None),
            ("imagemagick", ["convert-im6.q16", big, "-filter", "Lanczos", "-resize", "1500x1000!", out], None),
            ("vips 1 thread", ["vips", "resize", big, out, "0.25", "--kernel", "lanczos3", "--gap", "0"],
             vips_single),
            ("vips", ["vips", "resize", big, out, "0.25", "--kernel", "lanczos3", "--gap", "0"], None),
            ("vips 1 thread .v", ["vips", "resize", big_v, out, "0.25", "--kernel", "lanczos3", "--gap", "0"],
             vips_single),
        ]),
        "upscale": (small, (3264, 2448), [
            ("kelprix", [op_tool, small, out, "--percent", "200"], None),
            ("kelprix 1 thread", [op_tool, "--threads", "1", small, out, "--percent", "200"], None),
            ("pillow", [bench_common.PYTHON, "-c", PILLOW, small, out, "resize", "3264", "2448"], None),
            ("imagemagick", ["convert-im6.q16", small, "-filter", "Lanczos", "-resize", "3264x2448!", out], None),
            ("vips 1 thread", ["vips", "resize", small, out, "2", "--kernel", "lanczos3", "--gap", "0"],
             vips_single),
            ("vips", ["vips", "resize", small, out, "2", "--kernel", "lanczos3", "--gap", "0"], None),
            ("vips 1 thread .v", ["vips", "resize", small_v, out, "2", "--kernel", "lanczos3", "--gap", "0"],
             vips_single),
        ]),
        "rotate": (big, (4000, 6000), [
            ("kelprix", [op_tool, big, out, "--rotate", "right"], None),
            ("pillow", [bench_common.PYTHON, "-c", PILLOW, big, out, "rotate"], None),
            ("vips 1 thread", ["vips", "rot", big, out, "d90"], vips_single),
            ("vips", ["vips", "rot", big, out, "d90"], None),
            ("vips 1 thread .v", ["vips", "rot", big_v, out, "d90"], vips_single),
        ]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="downscale,upscale,rotate")
    args = parser.parse_args()
    op_tool = os.path.abspath(os.path.join(args.build, "bench", "kelprix_op"))
    if not os.access(op_tool, os.X_OK):
        sys.exit("compare_resample: %s missing; build with Google Benchmark installed" % op_tool)
    wanted = args.only.split(",")

    with tempfile.TemporaryDirectory(prefix="kelprix-resample-") as tmp:
        big, small, out, table = tasks(tmp, op_tool)
        run([op_tool, "make", "6000", "4000", big])
        run([op_tool, "make", "1632", "1224", small])
        if shutil.which("vips"):
            run(["vips", "copy", big, os.path.join(tmp, "24mp.v")])
            run(["vips", "copy", small, os.path.join(tmp, "2mp.v")])
        print("%-10s %-17s %10s %10s %9s" % ("task", "tool", "wall ms", "peak MB", "peer/us"))
        for name in wanted:
            _, size, tools = table[name]
            available = [t for t in tools if shutil.which(t[1][0])]
            times = {t[0]: [] for t in available}
            rss = {t[0]: 0.0 for t in available}
            for tool, cmd, env in available:  # warm the page cache and check the output
                run(cmd, env)
                if ppm_size(out) != size:
                    raise RuntimeError("%s wrote %s, not %s" % (tool, ppm_size(out), size))
            for _ in range(args.runs):  # interleaved, so load from elsewhere hits every tool alike
                for tool, cmd, env in available:
                    seconds, peak = run(cmd, env)
                    times[tool].append(seconds)
                    rss[tool] = max(rss[tool], peak)
            ours = statistics.median(times["kelprix"])
            for tool, _, _ in available:
                t = statistics.median(times[tool])
                print("%-10s %-17s %10.0f %10.0f %9.2f" % (name, tool, t * 1000, rss[tool], t / ours))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
