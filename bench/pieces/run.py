#!/usr/bin/env python3
"""Extraction of packages made of thousands of small rebuilt pieces, against their floor.

Two corpora collected from the machine:

  mixed    /usr/share/doc (with its .gz files), the PNG icons of /usr/share/icons and
           Wine's 32-bit DLLs, about 360 MB in about 11,000 files;
  deflate  real jar, wheel, gzip and PNG files from /usr and the Python installations,
           about 120 MB in about 3,000 files.

Each is packed optimised and with --no-optimize; every package is extracted on all cores
and under taskset -c 0-3, beside its own section-0 LZMA decoder floor (bench_lzma_floor)
and `7zz x` of a 7-Zip archive (-mx=9) of the same files, with peak memory (the stub's
and 7-Zip's resident set) and the one-minute load average beside every figure.  The
machine may be shared: each figure is the best of --runs.

    bench/pieces/run.py [--corpus mixed,deflate] [--runs N] [--level N] [--build DIR]
                        [--unpack] [--no-7zip]

--build takes the stub, trov-pack and bench_lzma_floor from another build folder (default
build/linux-release, made here); --unpack times `trov-unpack -d` of the package instead
of the package itself (the same extraction code, so one package serves two builds).
Needs Debian's 7zip package (7zz).
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import BUILD, MB, ROOT, build_release, find_7zip, same_trees, seven_archive, timed, tree_size  # noqa: E402

WORK = os.path.join(ROOT, "build", "bench-pieces")


def copy_tree_files(dest, roots, accept, limit, seen, flat=False):
    """Copies regular files the accept function takes from the roots into dest (their
    paths kept, or flat names) until limit bytes are there; content seen already is left
    out.  Returns (bytes, files)."""
    total = files = 0
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path) or not accept(name, path):
                    continue
                size = os.path.getsize(path)
                if size == 0 and flat:
                    continue
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                if digest in seen:
                    continue
                seen.add(digest)
                rel = os.path.relpath(path, "/")
                target = os.path.join(dest, rel.replace("/", "_") if flat else rel)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(path, target)
                total += size
                files += 1
                if total >= limit:
                    return total, files
    return total, files


def make_mixed(dest):
    seen = set()
    doc = copy_tree_files(dest, ["/usr/share/doc"], lambda n, p: True, 200 * MB, seen)
    icons = copy_tree_files(dest, ["/usr/share/icons"], lambda n, p: n.endswith(".png"), 60 * MB, seen)
    dlls = copy_tree_files(dest, ["/usr/lib/i386-linux-gnu/wine/i386-windows"],
                           lambda n, p: n.endswith((".dll", ".exe", ".drv", ".ocx", ".sys")),
                           360 * MB - doc[0] - icons[0], seen)
    return doc, icons, dlls


def make_deflate(dest):
    seen = set()
    big = lambda n, p: os.path.getsize(p) <= 8 * MB
    jars = copy_tree_files(dest, ["/usr/share/java", "/usr/lib/jvm", "/usr/lib/google-cloud-sdk", "/usr/share/maven-repo"],
                           lambda n, p: n.endswith(".jar") and big(n, p), 55 * MB, seen, flat=True)
    wheels = copy_tree_files(dest, ["/usr/share/python-wheels", "/usr/lib/python3", "/root/.pyenv/versions"],
                             lambda n, p: n.endswith(".whl") and big(n, p), 20 * MB, seen, flat=True)
    gz = copy_tree_files(dest, ["/usr/share", "/usr/lib"], lambda n, p: n.endswith((".gz", ".tgz")) and big(n, p),
                         30 * MB, seen, flat=True)
    png = copy_tree_files(dest, ["/usr/share", "/usr/lib/python3"], lambda n, p: n.endswith(".png"),
                          120 * MB - jars[0] - wheels[0] - gz[0], seen, flat=True)
    return jars, wheels, gz, png


CORPORA = {"mixed": make_mixed, "deflate": make_deflate}


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def count_files(path):
    return sum(len(fs) for _, _, fs in os.walk(path))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="mixed,deflate")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--level", type=int, default=3)
    ap.add_argument("--build", default=None)
    ap.add_argument("--unpack", action="store_true")
    ap.add_argument("--no-7zip", action="store_true")
    ap.add_argument("--cores", default="all,0-3")
    args = ap.parse_args()
    build = args.build or BUILD
    if not args.build:
        build_release()
    seven = None if args.no_7zip else find_7zip()
    os.makedirs(WORK, exist_ok=True)
    out = os.path.join(WORK, "out")

    def clean():
        shutil.rmtree(out, ignore_errors=True)

    rows = []
    for name in args.corpus.split(","):
        corpus = os.path.join(WORK, name)
        if not os.path.isdir(corpus):
            print("making the %s corpus ..." % name, flush=True)
            os.makedirs(corpus)
            CORPORA[name](corpus)
        size, files = tree_size(corpus), count_files(corpus)
        archive = os.path.join(WORK, name + ".7z")
        if seven and not os.path.exists(archive):
            seven_archive(seven, corpus, archive, ["-mx=9"])
        for kind, opts in (("optimised", []), ("plain", ["--no-optimize"])):
            pkg = os.path.join(WORK, "%s-%s-%d" % (name, kind, args.level))
            if not os.path.exists(pkg):
                print("packing %s %s ..." % (name, kind), flush=True)
                subprocess.run([os.path.join(build, "trov-pack"), "-q", "-%d" % args.level] + opts +
                               [corpus, "-o", pkg, "--stub", os.path.join(build, "trov-stub")], check=True)
            floor_tool = os.path.join(build, "bench", "bench_lzma_floor")
            if not os.path.exists(floor_tool):
                floor_tool = os.path.join(build, "bench_lzma_floor")
            floor_out = subprocess.run([floor_tool, pkg], check=True, capture_output=True,
                                       text=True).stdout.split()
            floor = float(floor_out[0])
            dict_mib = sum(1 << int(e) for e in floor_out[1:4]) / MB
            extract = ([os.path.join(build, "trov-unpack"), pkg, "-d", out] if args.unpack else
                       [pkg, "/s", "/kvt_o" + out])
            checked = False
            for cores in args.cores.split(","):
                prefix = [] if cores == "all" else ["taskset", "-c", cores]
                ncores = len(os.sched_getaffinity(0)) if cores == "all" else len(range(int(cores.split("-")[0]),
                                                                                         int(cores.split("-")[1]) + 1))
                l1 = load()
                t, mem, _ = timed(prefix + extract, runs=args.runs, before=clean)
                if not checked:
                    if not same_trees(corpus, out):
                        sys.exit("the package's files differ from the corpus")
                    checked = True
                s = smem = l2 = None
                if seven and kind == "optimised":
                    l2 = load()
                    s, smem, _ = timed(prefix + [seven, "x", "-bd", "-y", "-o" + out, archive], runs=args.runs,
                                       before=clean)
                rows.append((name, files, size, kind, os.path.getsize(pkg), ncores, t, l1, floor, mem, dict_mib, s,
                             smem, l2))
                print_row(rows[-1], flush=True)
    clean()
    print()
    print("%-8s %-9s %5s %8s %8s %8s %6s %6s %9s %9s %8s %6s %6s" % (
        "corpus", "package", "cores", "trov s", "load", "floor s", "x", "7zz s", "trov MiB", "dict+128", "7zz MiB",
        "vs7z", "load"))
    for r in rows:
        print_row(r)


def print_row(r, flush=False):
    name, files, size, kind, psize, ncores, t, l1, floor, mem, dict_mib, s, smem, l2 = r
    print("%-8s %-9s %5d %8.2f %8.1f %8.2f %6.2f %6s %9.0f %9.0f %8s %6s %6s   (%d files, %.0f MB, package %.1f MB)" % (
        name, kind, ncores, t, l1, floor, t / floor, "%.2f" % s if s else "-", mem / 1024, dict_mib + 128,
        "%.0f" % (smem / 1024) if smem else "-", "%.2f" % (t / s) if s else "-", "%.1f" % l2 if l2 else "-",
        files, size / MB, psize / MB), flush=flush)


if __name__ == "__main__":
    main()
