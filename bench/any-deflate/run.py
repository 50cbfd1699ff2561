#!/usr/bin/env python3
"""Deflate data from other encoders: trov-pack against 7-Zip and against the limit.

The corpus (about 25 MB) is made here from real inputs, every file by an encoder whose
output zlib cannot give back: gzip files from zopfli, libdeflate-gzip (-1, -6, -9, -12)
and Go's compress/gzip (levels 1, 5, 9; a small program built here), ZIP archives from
7-Zip (-tzip at -mx=1, 5, 9) and PNG icons from zopflipng.  The texts are the machine's
own (/usr/include, /usr/share/perl, /usr/lib/python3, /usr/share/common-licenses), each
encoder given different ones so that no two files share their content.

It prints the package's size against 7zz a -mx=9 of the corpus and against the limit
(7zz a -mx=9 of the same files with their deflate data expanded: gzip files as their
content, ZIP archives stored, PNGs with stored image data), the share of deflate
streams rebuilt (trov-pack -v), the build and extraction times with the load average
beside them, and, stream by stream (bench_any_deflate_streams), the corrections' size
against the compressed streams and the stage's rebuild speed against the tuned
encoder's level-6 speed on the same data.

    bench/any-deflate/run.py [--corpus DIR] [--runs N]

Needs the linux-release build (made here), 7zip, zopfli, libdeflate-tools and golang-go.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import BUILD, MB, ROOT, build_release, extraction_against_7zip, find_7zip, seven_archive, timed, tree_size  # noqa: E402

WORK = os.path.join(ROOT, "build", "bench-any-deflate")
TEXT_ROOTS = ["/usr/include", "/usr/share/perl", "/usr/lib/python3", "/usr/share/common-licenses"]
ICONS = "/usr/share/icons/Adwaita"
GO_GZIP = """package main

import (
\t"compress/gzip"
\t"io"
\t"os"
\t"strconv"
)

func main() {
\tlevel, _ := strconv.Atoi(os.Args[1])
\tw, err := gzip.NewWriterLevel(os.Stdout, level)
\tif err != nil {
\t\tos.Exit(2)
\t}
\tio.Copy(w, os.Stdin)
\tw.Close()
}
"""
# (folder, command taking the input file, bytes of text, files).  Each gzip file packs
# several texts, each ZIP archive several files.
GZIP_ENCODERS = [
    ("zopfli", ["zopfli", "--i5", "-c"], 6 * MB),
    ("libdeflate1", ["libdeflate-gzip", "-1", "-c"], 8 * MB),
    ("libdeflate6", ["libdeflate-gzip", "-6", "-c"], 8 * MB),
    ("libdeflate9", ["libdeflate-gzip", "-9", "-c"], 8 * MB),
    ("libdeflate12", ["libdeflate-gzip", "-12", "-c"], 8 * MB),
    ("go1", ["GO", "1"], 8 * MB),
    ("go5", ["GO", "5"], 8 * MB),
    ("go9", ["GO", "9"], 8 * MB),
]
ZIP_LEVELS = [("7zip1", "1", 8 * MB), ("7zip5", "5", 8 * MB), ("7zip9", "9", 8 * MB)]
PIECE = 256 * 1024  # text per gzip file / ZIP archive


def texts():
    """Text files from the machine, in a fixed order, without duplicates."""
    seen = set()
    for root in TEXT_ROOTS:
        for d, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                p = os.path.join(d, name)
                if os.path.islink(p) or not os.path.isfile(p) or not name.endswith((".h", ".pm", ".py", ".pl")) and \
                        root != "/usr/share/common-licenses":
                    continue
                with open(p, "rb") as f:
                    b = f.read()
                if not b or b in seen or b"\0" in b:
                    continue
                seen.add(b)
                yield os.path.relpath(p, "/").replace("/", "_"), b


def make_corpus(corpus, seven):
    if os.path.isdir(corpus):
        return
    print("making the corpus in", corpus, "...")
    src = os.path.join(WORK, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    go = os.path.join(WORK, "go")
    os.makedirs(go, exist_ok=True)
    with open(os.path.join(go, "main.go"), "w") as f:
        f.write(GO_GZIP)
    env = dict(os.environ, HOME=go, GOCACHE=os.path.join(go, "cache"), GOPATH=os.path.join(go, "path"),
               GO111MODULE="off")
    subprocess.run(["go", "build", "-o", "gogzip", "main.go"], cwd=go, env=env, check=True)
    gen = texts()
    jobs = []

    def take(limit):
        """Groups of texts of about PIECE bytes, limit bytes in all."""
        total = 0
        while total < limit:
            group, size = [], 0
            for name, b in gen:
                group.append((name, b))
                size += len(b)
                if size >= PIECE:
                    break
            if not group:
                return
            total += size
            yield group

    for folder, cmd, limit in GZIP_ENCODERS:
        out = os.path.join(corpus, folder)
        os.makedirs(out)
        for k, group in enumerate(take(limit)):
            inp = os.path.join(src, "%s-%d.txt" % (folder, k))
            with open(inp, "wb") as f:
                f.write(b"".join(b for _, b in group))
            argv = [os.path.join(go, "gogzip"), cmd[1]] if cmd[0] == "GO" else cmd + [inp]
            jobs.append((argv, inp if cmd[0] == "GO" else None, os.path.join(out, "%d.txt.gz" % k)))
    for folder, level, limit in ZIP_LEVELS:
        out = os.path.join(corpus, folder)
        os.makedirs(out)
        for k, group in enumerate(take(limit)):
            d = os.path.join(src, "%s-%d" % (folder, k))
            os.makedirs(d)
            for name, b in group:
                with open(os.path.join(d, name), "wb") as f:
                    f.write(b)
            jobs.append(([seven, "a", "-bd", "-bso0", "-tzip", "-mx=" + level, os.path.join(out, "%d.zip" % k), "."],
                         d, None))
    out = os.path.join(corpus, "zopflipng")
    os.makedirs(out)
    icons = sorted(os.path.join(d, n) for d, _, fs in os.walk(ICONS) for n in fs if n.endswith(".png"))
    icons = [p for p in icons if os.path.getsize(p) > 2000][::4][:300]
    for k, p in enumerate(icons):
        jobs.append((["zopflipng", "-y", "--iterations=3", p, os.path.join(out, "%d.png" % k)], None, None))

    def run(job):
        argv, where, to = job
        if to:  # standard output to a file; Go's program reads standard input
            with open(to, "wb") as f:
                stdin = open(where, "rb") if where else subprocess.DEVNULL
                subprocess.run(argv, stdin=stdin, stdout=f, check=True)
        else:
            subprocess.run(argv, cwd=where, stdout=subprocess.DEVNULL, check=True)

    workers = int(os.environ.get("TROV_JOBS") or os.cpu_count())
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(run, jobs))
    shutil.rmtree(src)
    print("corpus: %.1f MB in %d files" % (tree_size(corpus) / MB, sum(len(f) for _, _, f in os.walk(corpus))))


def png_stored(b):
    """The PNG with its image data inflated and deflated again in stored blocks."""
    out, idat, at, first = [b[:8]], [], 8, None
    while at + 8 <= len(b):
        n, kind = struct.unpack(">I4s", b[at:at + 8])
        if kind == b"IDAT":
            if first is None:
                first = len(out)
                out.append(None)
            idat.append(b[at + 8:at + 8 + n])
        else:
            out.append(b[at:at + 12 + n])
        at += 12 + n
    data = zlib.decompress(b"".join(idat))
    z = zlib.compressobj(0)
    stored = z.compress(data) + z.flush()
    out[first] = struct.pack(">I4s", len(stored), b"IDAT") + stored + struct.pack(">I", zlib.crc32(b"IDAT" + stored))
    return b"".join(out)


def make_expanded(corpus, expanded, seven):
    """The corpus with its deflate data expanded (what the limit is measured on)."""
    if os.path.isdir(expanded):
        return
    for d, _, files in os.walk(corpus):
        rel = os.path.relpath(d, corpus)
        os.makedirs(os.path.join(expanded, rel), exist_ok=True)
        for name in files:
            p, q = os.path.join(d, name), os.path.join(expanded, rel, name)
            with open(p, "rb") as f:
                b = f.read()
            if name.endswith(".gz"):
                b = zlib.decompress(b, 47)
            elif name.endswith(".png"):
                b = png_stored(b)
            elif name.endswith(".zip"):
                tmp = q + ".d"
                os.makedirs(tmp)
                subprocess.run([seven, "x", "-bd", "-bso0", "-o" + tmp, p], check=True)
                subprocess.run([seven, "a", "-bd", "-bso0", "-tzip", "-mx=0", q, "."], cwd=tmp, check=True)
                shutil.rmtree(tmp)
                continue
            with open(q, "wb") as f:
                f.write(b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    seven = find_7zip()
    for tool in ("zopfli", "zopflipng", "libdeflate-gzip", "go"):
        if not shutil.which(tool):
            sys.exit("needs %s (tools/install-deps)" % tool)
    build_release()
    os.makedirs(WORK, exist_ok=True)
    make_corpus(args.corpus, seven)
    expanded = os.path.join(WORK, "expanded")
    make_expanded(args.corpus, expanded, seven)
    size_in = tree_size(args.corpus)

    pkg = os.path.join(WORK, "corpus.pkg")
    load_before = os.getloadavg()
    pack_time, pack_mem, report = timed([os.path.join(BUILD, "trov-pack"), "-v", args.corpus, "-o", pkg], capture=True)
    load_after = os.getloadavg()
    os.chmod(pkg, 0o755)
    m = re.search(r"deflate: (\d+) of (\d+) streams rebuilt", report)
    rebuilt, found = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
    kept = re.search(r"pay-off: (\d+) rebuilt pieces kept plain", report)

    archive = os.path.join(WORK, "corpus.7z")
    seven_time, _ = seven_archive(seven, args.corpus, archive)
    limit = os.path.join(WORK, "expanded.7z")
    limit_time, _ = seven_archive(seven, expanded, limit)
    pkg_size, seven_size, limit_size = os.path.getsize(pkg), os.path.getsize(archive), os.path.getsize(limit)
    print()
    print("corpus: %.1f MB in %s (%.1f MB expanded)" % (size_in / MB, args.corpus, tree_size(expanded) / MB))
    print("%-34s %12s %12s" % ("", "size (MB)", "build (s)"))
    print("%-34s %12.2f %12.1f" % ("trov-pack (package)", pkg_size / MB, pack_time))
    print("%-34s %12.2f %12.1f" % ("7zz a -mx=9 of the corpus", seven_size / MB, seven_time))
    print("%-34s %12.2f %12.1f" % ("limit: 7zz a -mx=9, data expanded", limit_size / MB, limit_time))
    print("package / limit %.3f (target: at most 1.05); package / 7-Zip %.3f" %
          (pkg_size / limit_size, pkg_size / seven_size))
    if found:
        print("deflate streams rebuilt: %d of %d (%.1f%%; target: at least 95%%)%s" %
              (rebuilt, found, 100.0 * rebuilt / found,
               ", %s rebuilt pieces kept plain by the pay-off rule" % kept.group(1) if kept else ""))
    print("load average (1, 5, 15 min) before the build %.1f %.1f %.1f, after it %.1f %.1f %.1f" %
          (load_before + load_after))
    extraction_against_7zip(pkg, seven, archive, args.corpus, os.path.join(WORK, "out"), args.runs)
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(args.corpus) for f in fs)
    print()
    print("stream by stream (load average %.1f %.1f %.1f):" % os.getloadavg())
    sys.stdout.flush()
    subprocess.run([os.path.join(BUILD, "bench", "bench_any_deflate_streams")] + files, check=True,
                   stderr=subprocess.DEVNULL)
    print("targets: corrections on average at most 3% of the stream; the stage at least half the tuned "
          "encoder's speed (ratio = tuned time / stage time, at least 0.5)")


if __name__ == "__main__":
    main()
