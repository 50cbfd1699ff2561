"""What the benchmark scripts share: the release build, 7-Zip, tree sizes and timing."""
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "linux-release")
MB = 1 << 20


def build_release():
    """Builds the linux-release preset with one job per processor, or TROV_JOBS of them."""
    jobs = os.environ.get("TROV_JOBS") or str(os.cpu_count())
    subprocess.run(["cmake", "--preset", "linux-release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "-j", jobs], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def find_7zip():
    seven = shutil.which("7zz") or shutil.which("7z")
    if not seven:
        sys.exit("needs 7-Zip: apt-get install 7zip")
    return seven


def tree_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def same_trees(a, b):
    """True when every file under a is under b too with the same bytes (b may hold more)."""
    for d, _, fs in os.walk(a):
        for f in fs:
            p = os.path.join(d, f)
            q = os.path.join(b, os.path.relpath(p, a))
            if not os.path.isfile(q) or os.path.getsize(p) != os.path.getsize(q):
                return False
            with open(p, "rb") as x, open(q, "rb") as y:
                if x.read() != y.read():
                    return False
    return True


def timed(cmd, cwd=None, runs=1, before=None, capture=False, env=None):
    """Runs cmd runs times (before() ahead of each run) and returns the best wall time, the
    highest peak resident memory of the child (KiB, the figure /usr/bin/time -v reports as
    maximum resident set size) and, with capture, the last run's output (standard output
    and error together).  env: variables set for the child on top of this process's."""
    best = None
    peak = 0
    output = ""
    for _ in range(runs):
        if before:
            before()
        start = time.monotonic()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                 stderr=subprocess.STDOUT if capture else subprocess.DEVNULL, text=capture or None,
                                 env=dict(os.environ, **env) if env else None)
        output = child.stdout.read() if capture else ""
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        child.returncode = code
        if code != 0:
            sys.exit("%s failed with status %d\n%s" % (cmd[0], code, output))
        peak = max(peak, usage.ru_maxrss)
        best = elapsed if best is None else min(best, elapsed)
    return best, peak, output


def seven_archive(seven, folder, archive, options=("-mx=9",)):
    """Builds a fresh 7-Zip archive of folder's contents (an old one is removed first, as
    7zz a would add to it) and returns its build time and the builder's peak memory (KiB)."""
    if os.path.exists(archive):
        os.remove(archive)
    secs, peak, _ = timed([seven, "a", "-bd"] + list(options) + [archive, "."], cwd=folder)
    return secs, peak


LEVEL_LINE = re.compile(r"^\s+-(\d)\D.*?dictionary\s+(\d+) (KiB|MiB), fast bytes\s+(\d+), (bt4|hc4), (optimal|fast) parsing")


def trov_levels(trov_pack):
    """trov-pack's level table as --help lists it: {level: (dictionary exponent, fast bytes,
    match finder, optimal parsing)}."""
    text = subprocess.run([trov_pack, "--help"], check=True, capture_output=True, text=True).stdout
    levels = {}
    for line in text.splitlines():
        m = LEVEL_LINE.match(line)
        if m:
            size = int(m.group(2)) << (20 if m.group(3) == "MiB" else 10)
            levels[int(m.group(1))] = (size.bit_length() - 1, int(m.group(4)), m.group(5), m.group(6) == "optimal")
    return levels


def parse_levels(text):
    levels = [int(x) for x in text.split(",") if x.strip()]
    if any(n < 0 or n > 9 for n in levels):
        sys.exit("levels go from 0 to 9")
    return levels


def build_by_level(rows):
    """Prints the build table: per level, trov's package against 7-Zip's archive (size,
    build time, peak memory).  rows: (level, trov (size, s, KiB), 7-Zip (size, s, KiB), 7-Zip's
    method)."""
    print()
    print("build by level      %12s %9s %9s   %12s %9s %9s   %6s %6s" % ("trov MB", "trov s", "trov MiB", "7-Zip MB",
                                                                            "7-Zip s", "7-Zip MiB", "size", "time"))
    for level, (size, secs, peak), (ssize, ssecs, speak), method in rows:
        print("-%d %-16s %12.1f %9.1f %9.0f   %12.1f %9.1f %9.0f   %6.3f %6.2f" % (
            level, method[:16], size / MB, secs, peak / 1024, ssize / MB, ssecs, speak / 1024, size / ssize,
            secs / ssecs))
    print("(size and time: trov / 7-Zip; peak: the builder's resident memory)")


# The processor sets extraction is timed on: every core this process may use, then 4 and
# 2 of them (taskset), as users with smaller machines would run the package.
CORE_SETS = [None, "0-3", "0-1"]


def extraction_table(package_cmd, seven_cmd, before, runs, check=None):
    """Times extraction by the package (package_cmd) and by 7-Zip (seven_cmd) on each core
    set, before() ahead of every run and check() after the package's first set, and prints
    one table: wall time and peak memory side by side with their ratios, and the package
    with one worker (TROV_WORKERS=1: every stage alone on its thread) on all cores.  On a
    shared machine the times depend on what else runs: each row shows the one-minute load
    average at its start."""
    rows = []
    for cpus in CORE_SETS:
        prefix = ["taskset", "-c", cpus] if cpus else []
        cores = len(os.sched_getaffinity(0)) if not cpus else int(cpus.split("-")[1]) + 1
        load = os.getloadavg()[0]
        t, t_mem, _ = timed(prefix + package_cmd, runs=runs, before=before)
        if check and cpus is None:
            check()
        s, s_mem, _ = timed(prefix + seven_cmd, runs=runs, before=before)
        rows.append((cores, t, s, t_mem, s_mem, load))
    load = os.getloadavg()[0]
    alone, alone_mem, _ = timed(package_cmd, runs=runs, before=before, env={"TROV_WORKERS": "1"})
    print("%-34s %12s %12s %8s %12s %12s %8s" % ("extraction", "trov (s)", "7-Zip (s)", "ratio", "trov (MB)",
                                                 "7-Zip (MB)", "load"))
    for cores, t, s, t_mem, s_mem, row_load in rows:
        print("%-34s %12.2f %12.2f %8.2f %12.0f %12.0f %8.1f" % ("%d cores" % cores, t, s, t / s, t_mem / 1024,
                                                               s_mem / 1024, row_load))
    print("%-34s %12.2f %12.2f %8.2f %12.0f %12s %8.1f" % ("%d cores, one worker" % rows[0][0], alone, rows[0][2],
                                                         alone / rows[0][2], alone_mem / 1024, "", load))
    return rows


def extraction_against_7zip(pkg, seven, archive, corpus, out, runs):
    """extraction_table for a package and a 7-Zip archive of corpus, both extracted into
    out (emptied before every run and at the end); the package's first extraction must
    give back corpus byte for byte."""
    def clean():
        shutil.rmtree(out, ignore_errors=True)

    def check():
        if not same_trees(corpus, out):
            sys.exit("the package's files differ from the corpus")

    rows = extraction_table([pkg, "/s", "/kvt_o" + out], [seven, "x", "-bd", "-y", "-o" + out, archive], clean, runs,
                            check)
    clean()
    return rows
