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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import BUILD, ROOT, build_release, timed  # noqa: E402

WORK = os.path.join(ROOT, "build", "bench-pipeline")
sys.path.insert(0, os.path.join(ROOT, "bench", "extract"))
import run as extract_bench  # noqa: E402  (the corpus maker)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-extract", "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build_release()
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
        times[wrap] = timed([pkg, "/s", "/kvt_o" + out], runs=args.runs, before=clean)[0]
    clean()
    print()
    print("%-30s %10s %8s %8s" % ("extraction", "time (s)", "ratio", "target"))
    print("%-30s %10.2f %8.2f %8s" % ("plain", times[0], 1.0, ""))
    print("%-30s %10.2f %8.2f %8s" % ("one pass-through stage", times[1], times[1] / times[0], "<= 1.15"))
    print("%-30s %10.2f %8.2f %8s" % ("three nested pass-through", times[3], times[3] / times[0], "<= 1.40"))


if __name__ == "__main__":
    main()
