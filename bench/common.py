"""What the benchmark scripts share: the release build, 7-Zip, tree sizes and timing."""
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build", "linux-release")
MB = 1 << 20


def build_release():
    subprocess.run(["cmake", "--preset", "linux-release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "-j", str(os.cpu_count())], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def find_7zip():
    seven = shutil.which("7zz") or shutil.which("7z")
    if not seven:
        sys.exit("needs 7-Zip: apt-get install 7zip")
    return seven


def tree_size(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def timed(cmd, cwd=None, runs=1, before=None, capture=False):
    """Runs cmd runs times (before() ahead of each run) and returns the best wall time, the
    highest peak resident memory of the child (KiB) and, with capture, the last run's
    output (standard output and error together)."""
    best = None
    peak = 0
    output = ""
    for _ in range(runs):
        if before:
            before()
        start = time.monotonic()
        child = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                 stderr=subprocess.STDOUT if capture else subprocess.DEVNULL, text=capture or None)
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
