"""What the whole-process comparison scripts (bench/compare_*.py) share: running
a program as its own process and reading its time and memory from os.wait4,
the best-of measure, Debian's Python for the Pillow peers and helpers, the
photo-like test picture, ratio cells and the load average line.

The scripts import it from their own folder:

  sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
  import bench_common  # noqa: E402
"""
import collections
import os
import subprocess
import tempfile
import time

# The project's root folder (bench/..), under which build/ usually lies.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Debian's Python, which has Pillow (python3-pil); a virtual environment's
# python3 first on PATH may not.
PYTHON = "/usr/bin/python3"

# Pillow decoding every pixel of the file given, for PYTHON -c.
PILLOW_LOAD = "import sys; from PIL import Image; Image.open(sys.argv[1]).load()"

# Pillow code for a child script (after `from PIL import Image`): defines
# photo_bands(width, height), the bands r, g, b, a of a photo-like picture
# (ramps blended with Gaussian noise). Pillow's noise is the same in every new
# process, so the pictures are too.
PHOTO_BANDS = r"""
def photo_bands(width, height):
    ramp_v = Image.linear_gradient("L").resize((width, height))
    ramp_h = ramp_v.transpose(Image.Transpose.ROTATE_90).resize((width, height))
    noise = Image.effect_noise((width, height), 24)
    r = Image.blend(ramp_v, noise, 0.25)
    g = Image.blend(ramp_h, ramp_v, 0.5)
    b = Image.blend(ramp_h, noise, 0.25)
    a = Image.blend(ramp_h, noise, 0.1)
    return r, g, b, a
"""

# A child script (run by python_child) that writes a WIDTH x HEIGHT RGB
# picture: PHOTO tiled with alternate mirrors and flips when that file
# exists, else the photo-like bands.  Arguments: width, height, photo, out.
TILED_PHOTO = r"""
import os, sys
from PIL import Image, ImageOps
""" + PHOTO_BANDS + r"""
width, height, photo, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
if os.path.exists(photo):
    tile = Image.open(photo).convert("RGB")
    canvas = Image.new("RGB", (width, height))
    for ty, y in enumerate(range(0, height, tile.height)):
        for tx, x in enumerate(range(0, width, tile.width)):
            t = tile
            if tx % 2: t = ImageOps.mirror(t)
            if ty % 2: t = ImageOps.flip(t)
            canvas.paste(t, (x, y))
else:
    canvas = Image.merge("RGB", photo_bands(width, height)[:3])
canvas.save(out)
"""

# One run of a program: wall time (s), CPU time (user + system, s), peak
# resident set (bytes), exit code and what it wrote to stderr.
Run = collections.namedtuple("Run", "wall cpu peak code err")


def python_child(script, *args):
    """Runs a Pillow script under PYTHON (files are made this way: Linux carries
    a parent's peak resident set into the children it starts, so the measuring
    process must stay small)."""
    subprocess.run([PYTHON, "-c", script] + [str(a) for a in args], check=True)


def run(argv, env=None):
    """Runs argv once with stdout to /dev/null and stderr collected; env, when
    given, is added to this process's environment. The wall time ends when the
    process has ended (os.wait4)."""
    environment = None if env is None else dict(os.environ, **env)
    # stderr goes to a file, not a pipe: a tool that writes more than a pipe
    # holds would otherwise wait for a reader that waits for it.
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors, env=environment)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        errors.seek(0)
        err = errors.read().decode(errors="replace")
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status), err)


def run_checked(argv, env=None, err_part=slice(None)):
    """run(), raising RuntimeError("PROGRAM failed: STDERR") on a non-zero exit;
    err_part picks the part of the stripped stderr text the message quotes."""
    result = run(argv, env)
    if result.code != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], result.err.strip()[err_part]))
    return result


def run_quiet(argv, env=None):
    """Runs argv once through posix_spawnp (PATH searched) with stdout and stderr
    to /dev/null; returns (wall s, cpu s, peak RSS bytes). Raises RuntimeError
    on a non-zero status."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
    ]
    environment = dict(os.environ)
    environment.update(env or {})
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, environment, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("failed (status %d): %s" % (status, " ".join(argv)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def measure(argv, runs, env=None, err_part=slice(None)):
    """Best wall time (s), best CPU time (user + system, s) and largest peak
    RSS (bytes) over `runs` runs one after another (run_checked). On a shared
    machine CPU time is the steadier figure."""
    best, cpu, peak = None, None, 0
    for _ in range(runs):
        result = run_checked(argv, env, err_part)
        best = result.wall if best is None else min(best, result.wall)
        cpu = result.cpu if cpu is None else min(cpu, result.cpu)
        peak = max(peak, result.peak)
    return best, cpu, peak


def fastest(results, index, keep=lambda r: True):
    """The smallest field `index` of the result tuples in the dict `results`
    that `keep` accepts, or None when there is none."""
    return min((r[index] for r in results.values() if keep(r)), default=None)


def ratio(value, base, form="%.2fx", missing="-"):
    """value / base as a table cell, or `missing` when there is no base."""
    return form % (value / base) if base else missing


def load_average(load=None):
    """The 1, 5 and 15 minute load averages (now, or those given) as text."""
    return "%.2f %.2f %.2f" % (load or os.getloadavg())
