#!/usr/bin/env python3
"""Extraction benchmark: trov-pack + trov-stub against 7-Zip with the same method.

On a corpus of 200 MB or more that mixes x86 programs, text and already-compressed files,
it builds a package with trov-pack and a 7-Zip archive with BCJ2 and LZMA on its three
streams (same dictionary sizes), then prints side by side: size, build time, extraction
time, peak memory, and the time the LZMA decoder alone needs for the main stream (the
floor of the stub's extraction).

    bench/extract/run.py [--corpus DIR] [--runs N] [--levels 1,3,9]

--levels adds a table of builds at those levels: trov-pack -N against 7-Zip with the same
method at the same settings (BCJ2, LZMA with the level's dictionaries, fast bytes, match
finder and parsing, as trov-pack --help lists them): size, build time, peak memory.

Needs the linux-release build (made here) and Debian's 7zip package (7zz).
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (BUILD, MB, ROOT, build_by_level, build_release, find_7zip, parse_levels, seven_archive,  # noqa: E402
                    timed, trov_levels, tree_size)

WORK = os.path.join(ROOT, "build", "bench-extract")


def copy_until(sources, dest, limit, accept):
    """Copies files from the source trees into dest until limit bytes are there."""
    total = 0
    for src in sources:
        for dirpath, dirnames, filenames in os.walk(src):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path) or not accept(name):
                    continue
                rel = os.path.relpath(path, "/").replace(":", "_")
                target = os.path.join(dest, rel)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(path, target)
                total += os.path.getsize(path)
                if total >= limit:
                    return total
    return total


def make_corpus(corpus):
    if os.path.isdir(corpus):
        return
    print("making the corpus in", corpus, "...")
    os.makedirs(corpus)
    x86 = copy_until(["/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/gcc/i686-w64-mingw32"],
                     os.path.join(corpus, "x86"), 110 * MB, lambda n: n.endswith((".dll", ".exe", ".a")))
    text = copy_until(["/usr/include", "/usr/share/common-licenses", "/usr/share/perl"],
                      os.path.join(corpus, "text"), 60 * MB, lambda n: not n.endswith(".gz"))
    packed = copy_until(["/usr/share/doc", "/usr/share/man", "/usr/share/info", "/usr/share/fonts", "/usr/share/icons"],
                        os.path.join(corpus, "compressed"), 40 * MB,
                        lambda n: n.endswith((".gz", ".png", ".jpg", ".xz", ".bz2", ".zip", ".pfb")))
    print("corpus: %.0f MB x86, %.0f MB text, %.0f MB compressed" % (x86 / MB, text / MB, packed / MB))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--levels", default="", help="levels to build at besides the default, e.g. 1,3,9")
    args = ap.parse_args()
    seven = find_7zip()
    build_release()
    os.makedirs(WORK, exist_ok=True)
    make_corpus(args.corpus)
    size_in = tree_size(args.corpus)

    pkg = os.path.join(WORK, "corpus.pkg")
    pack_time, pack_mem, _ = timed([os.path.join(BUILD, "trov-pack"), "-q", args.corpus, "-o", pkg])
    floor = subprocess.run([os.path.join(BUILD, "bench", "bench_lzma_floor"), pkg], check=True, capture_output=True,
                           text=True)
    floor_time = float(floor.stdout.split()[0])
    exps = [int(x) for x in floor.stdout.split()[1:4]]

    archive = os.path.join(WORK, "corpus.7z")
    seven_time, seven_mem = seven_archive(seven, args.corpus, archive, [
        "-mx=9", "-m0=BCJ2", "-m1=LZMA:d=%d:lc=3:lp=0:pb=2" % exps[0], "-m2=LZMA:d=%d:lc=3:lp=0:pb=2" % exps[1],
        "-m3=LZMA:d=%d:lc=3:lp=0:pb=2" % exps[2], "-mb0s0:1", "-mb0s1:2", "-mb0s2:3"])

    out = os.path.join(WORK, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)

    stub_x, stub_xmem, _ = timed([pkg, "/s", "/kvt_o" + out], runs=args.runs, before=clean)
    seven_x, seven_xmem, _ = timed([seven, "x", "-bd", "-y", "-o" + out, archive], runs=args.runs, before=clean)
    dict_mb = sum(1 << e for e in exps) / MB

    print()
    print("corpus: %.1f MB in %s" % (size_in / MB, args.corpus))
    print("%-28s %14s %14s %8s" % ("", "trov", "7-Zip", "ratio"))
    print("%-28s %14.1f %14.1f %8.3f" % ("size (MB)", os.path.getsize(pkg) / MB, os.path.getsize(archive) / MB,
                                         os.path.getsize(pkg) / os.path.getsize(archive)))
    print("%-28s %14.1f %14.1f %8.2f" % ("build time (s)", pack_time, seven_time, pack_time / seven_time))
    print("%-28s %14.2f %14.2f %8.2f" % ("extraction time (s)", stub_x, seven_x, stub_x / seven_x))
    print("%-28s %14.1f %14.1f" % ("extraction peak memory (MB)", stub_xmem / 1024, seven_xmem / 1024))
    print("%-28s %14.2f %14s %8.2f" % ("LZMA floor, section 0 (s)", floor_time, "", stub_x / floor_time))
    print("dictionaries: 2^%d, 2^%d, 2^%d (%.0f MB); memory target: %.0f MB" % (exps[0], exps[1], exps[2], dict_mb,
                                                                              dict_mb + 16))
    print("targets: extraction <= 1.0x 7-Zip and <= 1.1x the floor; size within 1%; build <= 2x 7-Zip")
    print("build peak memory (MiB): trov %.0f, 7-Zip %.0f" % (pack_mem / 1024, seven_mem / 1024))
    levels = parse_levels(args.levels)
    if levels:
        build_levels(args.corpus, levels, seven)


def seven_same_method(exps, settings):
    """7-Zip's options for BCJ2 and LZMA with the dictionaries exps and a trov level's settings."""
    _, fb, mf, optimal = settings
    lzma = "LZMA:d=%%d:fb=%d:mf=%s:a=%d:lc=3:lp=0:pb=2" % (fb, mf, 1 if optimal else 0)
    return ["-m0=BCJ2", "-m1=" + lzma % exps[0], "-m2=" + lzma % exps[1], "-m3=" + lzma % exps[2], "-mb0s0:1",
            "-mb0s1:2", "-mb0s2:3"]


def build_levels(corpus, levels, seven):
    """trov-pack -N against 7-Zip with the same method and settings, level by level."""
    table = trov_levels(os.path.join(BUILD, "trov-pack"))
    rows = []
    for n in levels:
        pkg = os.path.join(WORK, "level%d.pkg" % n)
        secs, peak, _ = timed([os.path.join(BUILD, "trov-pack"), "-q", "-%d" % n, corpus, "-o", pkg])
        trov = (os.path.getsize(pkg), secs, peak)
        floor = subprocess.run([os.path.join(BUILD, "bench", "bench_lzma_floor"), pkg], check=True,
                               capture_output=True, text=True)
        exps = [int(x) for x in floor.stdout.split()[1:4]]
        os.remove(pkg)
        archive = os.path.join(WORK, "level%d.7z" % n)
        secs, peak = seven_archive(seven, corpus, archive, seven_same_method(exps, table[n]))
        rows.append((n, trov, (os.path.getsize(archive), secs, peak), "same method"))
        os.remove(archive)
    build_by_level(rows)
    print("target: plain data at most 2x 7-Zip's build time with the same method")


if __name__ == "__main__":
    main()
