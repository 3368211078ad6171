#!/usr/bin/python3
"""Whole-process speed of the squeeze pipeline against its peers, in one run.

On 24-megapixel photo-like pictures (written here by kelprix_op make, then
converted by Pillow), every command below runs as its own process, the runs of
one task interleaved, in a new shuffled order each round, so that load from
elsewhere hits every tool alike and no tool always follows the same one (a
tool that runs right after another has written 72 MB, or let go of 360 MB,
meets that every time otherwise):

  bmp     kelprix-cli -q 50 -o out.jpg in.bmp
          against cjpeg -dct float -baseline -quality 50 in.ppm (same pixels)
  ppm     kelprix-cli -q 50 -o out.jpg in.ppm, against the same cjpeg run
  png     kelprix-cli -q 50 -o out.jpg in.png, against libvips
          (vips copy in.png out.jpg[Q=50], with VIPS_CONCURRENCY=1 and with its
          default), Pillow, ImageMagick and GraphicsMagick when present
  jpeg    kelprix-cli -q 50 -o out.jpg in.jpg (a quality-90 JPEG), against
          libvips (one thread and its default) and Pillow
  tiff    kelprix-cli -q 50 -o out.jpg in.tif (stored strips), against libvips
  tifflzw the same with LZW strips (written by Pillow)
  gif     kelprix-cli -q 50 -o out.jpg in.gif (the picture in 256 colours,
          not interlaced, written by Pillow), against libvips (one thread and
          its default) and Pillow
  rotate  kelprix-cli --rotate right --raster out.ppm in.bmp, against Pillow's
          transpose and vips rot (both writing PPM)

For each tool: median wall time, median CPU time (user + system, the steadier
figure on a shared machine), largest peak resident set; then the ratios of
ours to the peer the target names (the best of libvips' two runs for png) and
our peak memory against the 24-bit raster and, for png, jpeg and the tiffs,
against libvips' peak (the lower of its two runs; for gif too). The JPEG of the bmp and ppm
tasks must be byte-identical to cjpeg's.

Usage: bench/compare_squeeze.py [--build build] [--runs 7] [--only bmp,ppm,png,jpeg,tiff,tifflzw,gif,rotate]
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common  # noqa: E402

WIDTH, HEIGHT = 6000, 4000

PILLOW_CONVERT = r"""
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
for path in sys.argv[2:]:
    im.save(path)
"""

PILLOW_LZW = r"""
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], compression="tiff_lzw")
"""

PILLOW_JPEG90 = r"""
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2], quality=90)
"""

PILLOW_GIF = r"""
import sys
from PIL import Image
Image.open(sys.argv[1]).convert("RGB").quantize(256).save(sys.argv[2], interlace=False)
"""

PILLOW_SQUEEZE = r"""
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
im.save(sys.argv[2], quality=50)
"""

PILLOW_ROTATE = r"""
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.transpose(getattr(Image, "Transpose", Image).ROTATE_270).save(sys.argv[2])
"""


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(bench_common.ROOT, "build"))
    parser.add_argument("--cli", help="kelprix-cli to measure (default: BUILD/kelprix-cli)")
    parser.add_argument("--baseline", help="another kelprix-cli (an earlier build) to run beside ours")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--only", default="bmp,ppm,png,jpeg,tiff,tifflzw,gif,rotate")
    args = parser.parse_args()
    cli = os.path.abspath(args.cli or os.path.join(args.build, "kelprix-cli"))
    maker = os.path.abspath(os.path.join(args.build, "bench", "kelprix_op"))
    for tool in (cli, maker):
        if not os.access(tool, os.X_OK):
            sys.exit("compare_squeeze: %s missing; build kelprix-cli and kelprix_op" % tool)
    cjpeg = shutil.which("cjpeg")
    vips = shutil.which("vips")
    python = bench_common.PYTHON
    wanted = args.only.split(",")
    raster = WIDTH * HEIGHT * 3

    with tempfile.TemporaryDirectory(prefix="kelprix-squeeze-") as tmp:
        bmp, ppm, png, tif, jpg = (os.path.join(tmp, "in." + ext) for ext in ("bmp", "ppm", "png", "tif", "jpg"))
        ours_jpg, peer_jpg = os.path.join(tmp, "ours.jpg"), os.path.join(tmp, "peer.jpg")
        out_ppm = os.path.join(tmp, "out.ppm")
        bench_common.run_quiet([maker, "make", str(WIDTH), str(HEIGHT), bmp])
        bench_common.run_quiet([python, "-c", PILLOW_CONVERT, bmp, ppm, png, tif])
        bench_common.run_quiet([python, "-c", PILLOW_JPEG90, bmp, jpg])
        lzw = os.path.join(tmp, "lzw.tif")
        if "tifflzw" in wanted:
            bench_common.run_quiet([python, "-c", PILLOW_LZW, bmp, lzw])
        gif = os.path.join(tmp, "in.gif")
        if "gif" in wanted:
            bench_common.run_quiet([python, "-c", PILLOW_GIF, bmp, gif])
        cjpeg_cmd = [cjpeg or "cjpeg", "-dct", "float", "-baseline", "-quality", "50", "-outfile", peer_jpg, ppm]
        single = {"VIPS_CONCURRENCY": "1"}
        # task: (tools as (name, command, environment), the peer names the
        # target compares with, whether our JPEG must equal the peer's)
        def against_vips(src):
            """Our squeeze of src, then libvips' on one thread and by default."""
            return [("kelprix", [cli, "-q", "50", "-o", ours_jpg, src], None),
                    ("vips 1 thread", [vips or "vips", "copy", src, peer_jpg + "[Q=50]"], single),
                    ("vips", [vips or "vips", "copy", src, peer_jpg + "[Q=50]"], None)]

        table = {
            "bmp": ([("kelprix", [cli, "-q", "50", "-o", ours_jpg, bmp], None),
                     ("cjpeg (ppm)", cjpeg_cmd, None)], ["cjpeg (ppm)"], True),
            "ppm": ([("kelprix", [cli, "-q", "50", "-o", ours_jpg, ppm], None),
                     ("cjpeg (ppm)", cjpeg_cmd, None)], ["cjpeg (ppm)"], True),
            "png": (against_vips(png) + [
                ("pillow", [python, "-c", PILLOW_SQUEEZE, png, peer_jpg], None),
                ("imagemagick", ["convert-im6.q16", png, "-quality", "50", peer_jpg], None),
                ("graphicsmagick", ["gm", "convert", png, "-quality", "50", peer_jpg], None)],
                    ["vips 1 thread", "vips"], False),
            "jpeg": (against_vips(jpg) + [("pillow", [python, "-c", PILLOW_SQUEEZE, jpg, peer_jpg], None)],
                     ["vips 1 thread", "vips"], False),
            "tiff": (against_vips(tif), ["vips 1 thread", "vips"], False),
            "tifflzw": (against_vips(lzw), ["vips 1 thread", "vips"], False),
            "gif": (against_vips(gif) + [("pillow", [python, "-c", PILLOW_SQUEEZE, gif, peer_jpg], None)],
                    ["vips 1 thread", "vips"], False),
            "rotate": ([("kelprix", [cli, "--rotate", "right", "--raster", out_ppm, "--overwrite", bmp], None),
                        ("pillow", [python, "-c", PILLOW_ROTATE, bmp, out_ppm], None),
                        ("vips 1 thread", [vips or "vips", "rot", bmp, out_ppm, "d90"], single),
                        ("vips", [vips or "vips", "rot", bmp, out_ppm, "d90"], None)], ["pillow"], False),
        }
        if args.baseline:
            base = os.path.abspath(args.baseline)
            for tools, _, _ in table.values():
                ours = tools[0][1]
                tools.insert(1, ("kelprix (base)", [base] + ours[1:], None))
        print("%-7s %-15s %9s %9s %9s" % ("task", "tool", "wall ms", "cpu ms", "peak MB"))
        summary = []
        for task in wanted:
            tools, targets, identical = table[task]
            tools = [t for t in tools if shutil.which(t[1][0])]
            results = {name: [] for name, _, _ in tools}
            for name, cmd, env in tools:  # warm the page cache
                bench_common.run_quiet(cmd, env)
                if identical and not name.startswith("kelprix") and not same_bytes(ours_jpg, peer_jpg):
                    sys.exit("%s: our JPEG differs from %s's" % (task, name))
            order = random.Random(task)  # the same orders in every run of the script
            for _ in range(args.runs):
                for name, cmd, env in order.sample(tools, len(tools)):
                    results[name].append(bench_common.run_quiet(cmd, env))
            medians = {}
            for name, _, _ in tools:
                wall = statistics.median(r[0] for r in results[name])
                cpu = statistics.median(r[1] for r in results[name])
                peak = max(r[2] for r in results[name])
                medians[name] = (wall, cpu, peak)
                print("%-7s %-15s %9.0f %9.0f %9.1f" % (task, name, wall * 1000, cpu * 1000, peak / 2**20))
            present = [t for t in targets if t in medians]
            if present:
                peer = min(present, key=lambda t: medians[t][0])
                ours = medians["kelprix"]
                line = "%-7s ours / %-14s wall %.2f  cpu %.2f  our peak / raster %.2f" % (
                    task, peer, ours[0] / medians[peer][0], ours[1] / medians[peer][1], ours[2] / raster)
                vips_runs = [medians[t][2] for t in ("vips 1 thread", "vips") if t in medians]
                if task in ("png", "jpeg", "tiff", "tifflzw", "gif") and vips_runs:
                    line += "  our peak / vips peak %.2f" % (ours[2] / min(vips_runs))
                summary.append(line)
            sys.stdout.flush()
        print()
        for line in summary:
            print(line)
        print("load average at the end: %s" % bench_common.load_average())


if __name__ == "__main__":
    main()
