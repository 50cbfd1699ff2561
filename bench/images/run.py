#!/usr/bin/env python3
"""Image and document benchmark: trov-pack against 7-Zip on PNG, GIF and compound files.

On a corpus of at least 20 MB of real PNG icons (Debian's Adwaita theme), GIFs (Tk's images
and GIFs made here from those icons with ImageMagick) and compound files (databases made
with wixl and msibuild, spreadsheets made with Spreadsheet::WriteExcel), it builds a
package with trov-pack and prints, side by side:

  * the package against `7zz a -mx=9` of the same files, with and without the stub it
    carries in front;
  * the package against the limit: a 7-Zip archive of the same files with their
    compressed data replaced by the expanded data (PNG image data stored again with
    zlib level 0, GIF pixel indices uncompressed, compound files as they are);
  * the share of PNG and GIF files rebuilt (trov-pack -v), build time, and extraction
    time against `7zz x`.

    bench/images/run.py [--corpus DIR] [--runs N]

Needs the linux-release build (made here), Debian's 7zip, imagemagick, adwaita-icon-theme,
libtk8.6, wixl, msitools and libspreadsheet-writeexcel-perl.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (BUILD, MB, ROOT, build_release, extraction_against_7zip, find_7zip, seven_archive, timed,  # noqa: E402
                    tree_size)

WORK = os.path.join(ROOT, "build", "bench-images")
ICONS = "/usr/share/icons/Adwaita"
TK_IMAGES = "/usr/share/tcltk/tk8.6/images"
CONVERT = "/usr/bin/convert"


def unique_copy(path, dest, seen):
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    if digest in seen:
        return 0
    seen.add(digest)
    with open(os.path.join(dest, os.path.relpath(path, "/").replace("/", "_")), "wb") as f:
        f.write(data)
    return len(data)


def collect_pngs(dest, seen, limit):
    total = 0
    for dirpath, dirnames, filenames in os.walk(ICONS):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if name.endswith(".png") and not os.path.islink(path):
                total += unique_copy(path, dest, seen)
                if total >= limit:
                    return total
    return total


def make_gifs(dest, seen, limit):
    total = 0
    for name in sorted(os.listdir(TK_IMAGES)):
        if name.endswith(".gif"):
            total += unique_copy(os.path.join(TK_IMAGES, name), dest, seen)
    big = sorted(os.path.join(d, f) for d, _, fs in os.walk(ICONS) for f in fs
                 if f.endswith(".png") and "symbolic" not in f and not ("16x16" in d or "8x8" in d))
    random.Random(3).shuffle(big)
    for k, png in enumerate(big):
        out = os.path.join(dest, "made-%04d.gif" % k)
        args = [CONVERT, png] + (["-interlace", "GIF"] if k % 3 == 0 else []) + [out]
        if subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            total += os.path.getsize(out)
        if total >= limit:
            break
    return total


WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Bench %(n)d" Language="1033" Version="1.0.%(n)d" Manufacturer="Trov"
           UpgradeCode="12345678-1234-1234-1234-%(n)012d">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Bench%(n)d">
          <Component Id="Main" Guid="11111111-2222-3333-4444-%(n)012d">
%(files)s
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
"""


def make_compound(dest, limit):
    tmp = os.path.join(WORK, "compound-work")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    total = 0
    texts = sorted(os.path.join(d, f) for d, _, fs in os.walk("/usr/include") for f in fs if f.endswith(".h"))
    for n in range(4):
        # wixl takes sources by relative paths only.
        for i, src in enumerate(texts[n * 40:(n + 1) * 40]):
            shutil.copyfile(src, os.path.join(tmp, "p%d-f%d.h" % (n, i)))
        rows = "\n".join('            <File Id="f%d" Source="p%d-f%d.h" Name="f%d.h" />' % (i, n, i, i) for i in range(40))
        wxs = "p%d.wxs" % n
        with open(os.path.join(tmp, wxs), "w") as f:
            f.write(WXS % {"n": n, "files": rows})
        out = os.path.join(dest, "package-%d.msi" % n)
        subprocess.run(["wixl", "-o", out, wxs], cwd=tmp, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total += os.path.getsize(out)
    for n in range(3):
        out = os.path.join(dest, "streams-%d.msi" % n)
        args = ["msibuild", out]
        for i, p in enumerate(texts[200 + n * 30:200 + (n + 1) * 30]):
            args += ["-a", "s%d" % i, p]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total += os.path.getsize(out)
    n = 0
    while total < limit:
        out = os.path.join(dest, "sheet-%d.xls" % n)
        script = ('use Spreadsheet::WriteExcel; my $w = Spreadsheet::WriteExcel->new("%s"); '
                  'for my $k (1..3) { my $s = $w->add_worksheet(); '
                  'for my $r (0..1500) { for my $c (0..7) { $s->write($r, $c, ($r * $c + %d) %% 977 . " item $r") } } } '
                  '$w->close;') % (out, n)
        subprocess.run(["perl", "-e", script], check=True)
        total += os.path.getsize(out)
        n += 1
    shutil.rmtree(tmp)
    return total


def make_corpus(corpus):
    if os.path.isdir(corpus):
        return
    print("making the corpus in", corpus, "...")
    seen = set()
    sizes = {}
    # The theme's distinct PNGs come to about 5 MB and the GIFs made from its larger icons
    # to under 3 MB; compound files fill the corpus up to more than 20 MB.
    for kind, make, limit in (("png", collect_pngs, 12 * MB), ("gif", make_gifs, 8 * MB),
                              ("compound", None, 8 * MB)):
        dest = os.path.join(corpus, kind)
        os.makedirs(dest)
        if make:
            sizes[kind] = make(dest, seen, limit)
        else:
            sizes[kind] = make_compound(dest, max(limit, 21 * MB - sum(sizes.values())))
    print("corpus: " + ", ".join("%.1f MB %s" % (v / MB, k) for k, v in sizes.items()))


# --- the limit: the same files with their compressed data expanded -------------------

def png_expanded(data):
    """The PNG with its image data stored again by zlib at level 0, CRCs right."""
    pos, head, idat, tail = 8, [data[:8]], b"", []
    seen_idat = False
    while pos + 12 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos:pos + 12 + n]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
            seen_idat = True
        else:
            (tail if seen_idat else head).append(chunk)
        pos += 12 + n
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        return data
    body = zlib.compress(raw, 0)
    chunk = struct.pack(">I", len(body)) + b"IDAT" + body + struct.pack(">I", zlib.crc32(b"IDAT" + body))
    return b"".join(head) + chunk + b"".join(tail)


def gif_expanded(data):
    """The GIF's blocks with each image's LZW data replaced by its pixel indices."""
    out = bytearray(data[:13])
    pos = 13
    if data[10] & 0x80:
        n = 3 << ((data[10] & 7) + 1)
        out += data[pos:pos + n]
        pos += n
    while pos < len(data):
        kind = data[pos]
        if kind == 0x3B:
            out += data[pos:]
            break
        if kind == 0x21:
            end = pos + 2
            while data[end] != 0:
                end += 1 + data[end]
            out += data[pos:end + 1]
            pos = end + 1
            continue
        flags = data[pos + 9]
        end = pos + 10 + ((3 << ((flags & 7) + 1)) if flags & 0x80 else 0)
        out += data[pos:end]
        b = data[end]
        pos = end + 1
        packed = bytearray()
        while data[pos] != 0:
            packed += data[pos + 1:pos + 1 + data[pos]]
            pos += 1 + data[pos]
        pos += 1
        out += bytes([b]) + lzw_decode(packed, b)
    return bytes(out)


def lzw_decode(packed, b):
    clear, end = 1 << b, (1 << b) + 1
    bits = int.from_bytes(packed, "little")
    total = len(packed) * 8
    pos, width = 0, b + 1
    table, prev, out = None, None, bytearray()
    while pos + width <= total:
        code = (bits >> pos) & ((1 << width) - 1)
        pos += width
        if code == clear:
            table = [bytes([i]) for i in range(clear)] + [b"", b""]
            width, prev = b + 1, None
            continue
        if code == end or table is None:
            break
        if code < len(table) and (code < clear or code > end):
            s = table[code]
        elif prev is not None:
            s = prev + prev[:1]
        else:
            break
        if prev is not None and len(table) < 4096:
            table.append(prev + s[:1])
        out += s
        prev = s
        if len(table) == (1 << width) and width < 12:
            width += 1
    return bytes(out)


def make_limit_tree(corpus, dest):
    shutil.rmtree(dest, ignore_errors=True)
    for d, _, fs in os.walk(corpus):
        for f in fs:
            src = os.path.join(d, f)
            dst = os.path.join(dest, os.path.relpath(src, corpus))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(src, "rb") as x:
                data = x.read()
            if f.endswith(".png"):
                data = png_expanded(data)
            elif f.endswith(".gif"):
                data = gif_expanded(data)
            with open(dst, "wb") as y:
                y.write(data)


def count_files(corpus, suffix):
    return sum(1 for _, _, fs in os.walk(corpus) for f in fs if f.endswith(suffix))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    seven = find_7zip()
    build_release()
    os.makedirs(WORK, exist_ok=True)
    make_corpus(args.corpus)
    size_in = tree_size(args.corpus)

    pkg = os.path.join(WORK, "corpus.pkg")
    pack_time, _, report = timed([os.path.join(BUILD, "trov-pack"), "-v", args.corpus, "-o", pkg], capture=True)
    os.chmod(pkg, 0o755)
    rebuilt = {}
    for name in ("png", "gif", "compound"):
        m = re.search(r"^%s: (\d+) of (\d+) files rebuilt" % name, report, re.M)
        rebuilt[name] = (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    archive = os.path.join(WORK, "corpus.7z")
    limit_archive = os.path.join(WORK, "limit.7z")
    seven_time, _ = seven_archive(seven, args.corpus, archive)
    limit_tree = os.path.join(WORK, "limit-tree")
    make_limit_tree(args.corpus, limit_tree)
    seven_archive(seven, limit_tree, limit_archive)

    pkg_size, seven_size, limit_size = (os.path.getsize(p) for p in (pkg, archive, limit_archive))
    # The package carries the stub in front (a plain 7-Zip archive carries no extractor):
    # its data alone is what the limit compares with.
    stub_size = os.path.getsize(os.path.join(BUILD, "trov-stub"))
    data_size = pkg_size - stub_size
    print()
    print("corpus: %.1f MB in %s (%d PNG, %d GIF, %d compound files)" % (
        size_in / MB, args.corpus, count_files(args.corpus, ".png"), count_files(args.corpus, ".gif"),
        count_files(args.corpus, ".msi") + count_files(args.corpus, ".xls")))
    print("%-24s %12s %12s %12s" % ("", "trov", "7-Zip", "limit"))
    print("%-24s %12.2f %12.2f %12.2f" % ("size (MB)", pkg_size / MB, seven_size / MB, limit_size / MB))
    print("%-24s %12.3f %12.3f %12.3f" % ("size / 7-Zip", pkg_size / seven_size, 1.0, limit_size / seven_size))
    print("%-24s %12.2f" % ("without the stub (MB)", data_size / MB))
    print("%-24s %12.3f" % ("  / 7-Zip", data_size / seven_size))
    print("%-24s %12.1f %12.1f" % ("build time (s)", pack_time, seven_time))
    for name, (r, f) in rebuilt.items():
        print("%-24s %d of %d (%.1f%%)" % (name + " files rebuilt", r, f, 100.0 * r / f if f else 0.0))
    images = [rebuilt[k] for k in ("png", "gif")]
    print("%-24s %d of %d (%.1f%%, target: 90%%)" % ("png and gif rebuilt", sum(r for r, _ in images),
                                                     sum(f for _, f in images),
                                                     100.0 * sum(r for r, _ in images) / max(1, sum(f for _, f in images))))
    print("package %.1f%% above the limit (target: within 5%%), %.1f%% below 7-Zip" % (
        100.0 * (pkg_size / limit_size - 1), 100.0 * (1 - pkg_size / seven_size)))
    print("without the stub (%.2f MB): %.1f%% above the limit, %.1f%% below 7-Zip" % (
        stub_size / MB, 100.0 * (data_size / limit_size - 1), 100.0 * (1 - data_size / seven_size)))

    extraction_against_7zip(pkg, seven, archive, args.corpus, os.path.join(WORK, "out"), args.runs)

if __name__ == "__main__":
    main()
