#!/usr/bin/env python3
"""Pipeline benchmark: the cost of reconstruction stages on the extraction.

The corpus of bench/extract (made there on first use) is packed three times with
trov-pack: plain, with every data file wrapped in one pass-through stage (--wrap 1) and
nested three deep (--wrap 3).  Each package is extracted several times and the best
wall times are printed side by side with their ratios to the plain extraction.

    bench/pipeline/run.py [--corpus DIR] [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", "linux-release")
WORK = os.path.join(ROOT, "build", "bench-pipeline")
sys.path.insert(0, os.path.join(ROOT, "bench", "extract"))
import run as extract_bench  # noqa: E402  (the corpus maker)


def best_time(cmd, runs, before=None):
    best = None
    for _ in range(runs):
        if before:
            before()
        start = time.monotonic()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-extract", "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    subprocess.run(["cmake", "--preset", "linux-release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "linux-release", "-j", str(os.cpu_count())], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(WORK, exist_ok=True)
    extract_bench.make_corpus(args.corpus)
    out = os.path.join(WORK, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)

    times = {}
    for wrap in (0, 1, 3):
        pkg = os.path.join(WORK, "wrap%d.pkg" % wrap)
        if not os.path.exists(pkg):
            print("packing with --wrap %d ..." % wrap, flush=True)
            subprocess.run([os.path.join(BUILD, "trov-pack"), "-q", "--wrap", str(wrap), args.corpus, "-o", pkg],
                           check=True)
        times[wrap] = best_time([pkg, "/s", "/kvt_o" + out], args.runs, clean)
    clean()
    print()
    print("%-30s %10s %8s %8s" % ("extraction", "time (s)", "ratio", "target"))
    print("%-30s %10.2f %8.2f %8s" % ("plain", times[0], 1.0, ""))
    print("%-30s %10.2f %8.2f %8s" % ("one pass-through stage", times[1], times[1] / times[0], "<= 1.15"))
    print("%-30s %10.2f %8.2f %8s" % ("three nested pass-through", times[3], times[3] / times[0], "<= 1.40"))


if __name__ == "__main__":
    main()
