#!/usr/bin/env python3
"""Deflate benchmark, part (b): trov-pack against 7-Zip on deflate-bearing files.

On a corpus of 100 MB or more of ZIP-family files (.jar, .whl, .zip made by several
writers), gzip files (.gz and .tgz from the machine, made here with Debian's gzip and
Python's gzip) and zlib-bearing files (PNG images, files of embedded zlib streams), it builds a
package with trov-pack, which rebuilds deflate streams, and a 7-Zip archive of the same
files (7zz a -mx=9: its default LZMA2 and BCJ2 settings), then prints: both sizes, the
share of deflate streams rebuilt (trov-pack -v), build times, and extraction times
(package against 7zz x).  Part (a), the encoder's speed, is bench_tuned_encoder.

    bench/deflate/run.py [--corpus DIR] [--runs N] [--packer PROGRAM] [--levels 1,3,9]

The corpus is collected from the machine (jars, wheels, zips and PNGs under /usr and the
Python installations) and filled up with archives and zlib streams made here with
Python's zipfile and zlib at varied levels; duplicates (same content) are left out.
--packer names a program called as PROGRAM FOLDER OUTPUT instead of trov-pack, for a
builder that is not trov-pack's own.  --levels adds a table of builds at those levels
(trov-pack -N against 7zz a -mx=N: size, build time, peak memory; the default level's
row is the main build's).  Needs the linux-release build (made here) and
Debian's 7zip package (7zz).
"""
import argparse
import gzip
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (BUILD, MB, ROOT, build_by_level, build_release, extraction_against_7zip, find_7zip,  # noqa: E402
                    parse_levels, seven_archive, timed, tree_size)

WORK = os.path.join(ROOT, "build", "bench-deflate")

SOURCES = [
    ("jar", ["/usr/share/java", "/usr/lib/google-cloud-sdk", "/usr/lib/jvm"], (".jar",), 70 * MB),
    ("wheel", ["/usr/share/python-wheels", "/usr/lib/python3", "/root/.pyenv/versions"], (".whl",), 25 * MB),
    ("zip", ["/usr/lib/jvm", "/usr/lib/google-cloud-sdk", "/usr/share"], (".zip", ".docx", ".odt", ".xlsx", ".epub"),
     25 * MB),
    ("png", ["/usr/share"], (".png",), 3 * MB),
    ("gzip", ["/usr/share", "/usr/lib"], (".gz", ".tgz"), 20 * MB),
]
TEXT_SOURCES = ["/usr/include", "/usr/share/perl", "/usr/share/common-licenses", "/usr/lib/python3"]


def collect(dest, roots, suffixes, limit, seen):
    """Copies files with the suffixes from the roots into dest until limit bytes."""
    total = 0
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path) or not name.lower().endswith(suffixes):
                    continue
                size = os.path.getsize(path)
                # One huge archive would make the corpus one file; leave those out.
                if size > limit // 3 or size == 0:
                    continue
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                if digest in seen:
                    continue
                seen.add(digest)
                target = os.path.join(dest, os.path.relpath(path, "/").replace("/", "_"))
                shutil.copyfile(path, target)
                total += size
                if total >= limit:
                    return total
    return total


def text_files(limit):
    """Text bytes from the machine, file by file, up to limit."""
    out, total = [], 0
    for root in TEXT_SOURCES:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path) or name.endswith((".gz", ".pyc", ".so")):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                out.append((os.path.relpath(path, "/"), data))
                total += len(data)
                if total >= limit:
                    return out
    return out


def make_generated(dest, files):
    """Archives by Python's zipfile at several levels, and files of embedded zlib streams."""
    rng = random.Random(7)
    total = 0
    chunks = [files[i::4] for i in range(4)]
    for level, part in zip((1, 6, 9, 6), chunks):
        path = os.path.join(dest, "generated-zipfile-level%d-%d.zip" % (level, total))
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
            for name, data in part:
                z.writestr(name, data)
        total += os.path.getsize(path)
    # Streams at varied levels, windows and memory levels between other bytes, as a
    # document or game data format would hold them.
    for k in range(3):
        path = os.path.join(dest, "generated-zlib-streams-%d.bin" % k)
        with open(path, "wb") as f:
            for name, data in files[k::3]:
                level = rng.choice((1, 3, 6, 6, 6, 9))
                wbits = rng.choice((15, 15, 15, 12, 10))
                mem = rng.choice((8, 8, 9))
                c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem)
                f.write(name.encode() + b"\0" + len(data).to_bytes(4, "little"))
                f.write(c.compress(data) + c.flush())
        total += os.path.getsize(path)
    return total


def make_gzip(dest, files):
    """gzip files as Debian's gzip (-1, -6, -9, -9n, several members) and Python write them,
    and a gzipped tar."""
    total = 0
    chunks = [files[i::6] for i in range(6)]
    for k, (opts, part) in enumerate(zip(("-1", "-6", "-9", "-9n"), chunks)):
        for j, (name, data) in enumerate(part):
            path = os.path.join(dest, "gzip%s-%d-%d.gz" % (opts, k, j))
            with open(path, "wb") as f:
                subprocess.run(["gzip", opts, "-c"], input=data, stdout=f, check=True)
                if j % 5 == 0:  # a second member, as gzip writes for several inputs
                    subprocess.run(["gzip", opts, "-c"], input=data[: len(data) // 2], stdout=f, check=True)
            total += os.path.getsize(path)
    for j, (name, data) in enumerate(chunks[4]):
        path = os.path.join(dest, "python-gzip-%d.gz" % j)
        with gzip.open(path, "wb", compresslevel=(1, 6, 9)[j % 3]) as f:
            f.write(data)
        total += os.path.getsize(path)
    tar_src = os.path.join(dest, "..", "tar-src")
    for name, data in chunks[5]:
        p = os.path.join(tar_src, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    path = os.path.join(dest, "texts.tgz")
    subprocess.run(["tar", "czf", path, "-C", tar_src, "."], check=True)
    shutil.rmtree(tar_src)
    return total + os.path.getsize(path)


def make_corpus(corpus):
    if os.path.isdir(corpus):
        return
    print("making the corpus in", corpus, "...")
    seen = set()
    sizes = {}
    for kind, roots, suffixes, limit in SOURCES:
        dest = os.path.join(corpus, kind)
        os.makedirs(dest)
        sizes[kind] = collect(dest, roots, suffixes, limit, seen)
    dest = os.path.join(corpus, "generated")
    os.makedirs(dest)
    texts = text_files(60 * MB)
    sizes["generated"] = make_generated(dest, texts)
    dest = os.path.join(corpus, "generated-gzip")
    os.makedirs(dest)
    sizes["generated gzip"] = make_gzip(dest, texts[::3])
    print("corpus: " + ", ".join("%.0f MB %s" % (v / MB, k) for k, v in sizes.items()))


def build_levels(corpus, levels, seven, default_build):
    """trov-pack -N against 7zz a -mx=N for each level; the default level (-5) is the main
    build, 7-Zip's -mx=5 is built for it as for the others."""
    rows = []
    for n in sorted(set(levels) | {5}):
        pkg = os.path.join(WORK, "level%d.pkg" % n)
        if n == 5:
            trov = default_build
        else:
            secs, peak, _ = timed([os.path.join(BUILD, "trov-pack"), "-q", "-%d" % n, corpus, "-o", pkg])
            trov = (os.path.getsize(pkg), secs, peak)
            os.remove(pkg)
        archive = os.path.join(WORK, "level%d.7z" % n)
        secs, peak = seven_archive(seven, corpus, archive, ["-mx=%d" % n])
        rows.append((n, trov, (os.path.getsize(archive), secs, peak), "7zz -mx=%d" % n))
        os.remove(archive)
    build_by_level(rows)
    print("target: the default level at most 4x 7zz a -mx=9's build time")


def print_build_times(report):
    """trov-pack's --times table, and the share of the build that the main section's LZMA
    thread took: the floor a format with one main LZMA stream sets."""
    at = report.find("times (")
    if at < 0:
        return
    table = report[at:]
    print(table.rstrip())
    main = re.search(r"LZMA of the main section\s+([\d.]+) cpu\s+([\d.]+) thread-s", table)
    whole = re.search(r"whole build\s+([\d.]+) s\s+([\d.]+) cpu", table)
    if main and whole:
        print("the main section's LZMA thread: %.0f%% of the build's wall time (%.1f of %.1f s; %.1f s processor)" %
              (100 * float(main.group(2)) / float(whole.group(1)), float(main.group(2)), float(whole.group(1)),
               float(main.group(1))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--packer", help="program called as PROGRAM FOLDER OUTPUT instead of trov-pack -v")
    ap.add_argument("--levels", default="", help="levels to build at besides the default, e.g. 1,3,9")
    args = ap.parse_args()
    seven = find_7zip()
    build_release()
    os.makedirs(WORK, exist_ok=True)
    make_corpus(args.corpus)
    size_in = tree_size(args.corpus)

    pkg = os.path.join(WORK, "corpus.pkg")
    pack_cmd = [args.packer, args.corpus, pkg] if args.packer else \
        [os.path.join(BUILD, "trov-pack"), "-v", "--times", args.corpus, "-o", pkg]
    load_before = os.getloadavg()
    pack_time, pack_mem, report = timed(pack_cmd, capture=True)
    load_after = os.getloadavg()
    os.chmod(pkg, 0o755)
    m = re.search(r"deflate: (\d+) of (\d+) streams rebuilt", report)
    rebuilt, found = (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    archive = os.path.join(WORK, "corpus.7z")
    seven_time, seven_mem = seven_archive(seven, args.corpus, archive)

    pkg_size, seven_size = os.path.getsize(pkg), os.path.getsize(archive)
    print()
    print("corpus: %.1f MB in %s" % (size_in / MB, args.corpus))
    print("%-28s %14s %14s %8s" % ("", "trov", "7-Zip", "ratio"))
    print("%-28s %14.1f %14.1f %8.3f" % ("size (MB)", pkg_size / MB, seven_size / MB, pkg_size / seven_size))
    print("%-28s %14.1f %14.1f %8.2f" % ("build time (s)", pack_time, seven_time, pack_time / seven_time))
    extraction_against_7zip(pkg, seven, archive, args.corpus, os.path.join(WORK, "out"), args.runs)
    if found:
        print("deflate streams rebuilt: %d of %d (%.1f%%)" % (rebuilt, found, 100.0 * rebuilt / found))
    print("package %.1f%% smaller than the 7-Zip archive (target: at least 25%%)" % (100.0 * (1 - pkg_size / seven_size)))
    print("build peak memory (MiB): trov %.0f, 7-Zip %.0f" % (pack_mem / 1024, seven_mem / 1024))
    print("load average (1, 5, 15 min) before the build %.1f %.1f %.1f, after it %.1f %.1f %.1f" %
          (load_before + load_after))
    print_build_times(report)
    levels = parse_levels(args.levels)
    if levels and not args.packer:
        build_levels(args.corpus, levels, seven, (pkg_size, pack_time, pack_mem))


if __name__ == "__main__":
    main()
