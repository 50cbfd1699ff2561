#!/usr/bin/env python3
"""Cabinet benchmark: trov-pack on cabinets and MSI files against 7-Zip and against the limit.

The corpus (at least 20 MB) is made here from real files of the machine with the Linux
tools that make cabinets: gcab -z (MSZIP), wixl (an MSI with its cabinet inside) and
msibuild (a cabinet added to an MSI as a stream).  It prints the package size against
7zz a -mx=9 of the same files, and against the limit: a 7-Zip archive (-mx=9) of the same
cabinets made stored (gcab -c without -z) and the same MSIs with those stored cabinets in
place of theirs, which is what LZMA makes of the data once MSZIP is out of the way.
Targets: within 5% of the limit, at least 95% of the MSZIP blocks rebuilt.  Then extraction time against 7zz x.

    bench/cabinets/run.py [--corpus DIR] [--runs N]

Needs the linux-release build (made here), 7zip, gcab, wixl and msitools.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (BUILD, MB, ROOT, build_release, extraction_against_7zip, find_7zip, seven_archive, timed,  # noqa: E402
                    tree_size)

WORK = os.path.join(ROOT, "build", "bench-cabinets")
SOURCES = ["/usr/share/doc", "/usr/include", "/usr/share/perl", "/usr/lib/python3", "/usr/bin", "/usr/share/i18n"]
WXS = """<?xml version='1.0' encoding='utf-8'?>
<Wix xmlns='http://schemas.microsoft.com/wix/2006/wi'>
 <Product Id='*' Name='Bench %(n)d' Language='1033' Version='1.0.0' Manufacturer='trov'
  UpgradeCode='12345678-1234-1234-1234-1234567890%(n)02d'>
  <Package InstallerVersion='200' Compressed='yes'/>
  <Media Id='1' Cabinet='data.cab' EmbedCab='yes'/>
  <Directory Id='TARGETDIR' Name='SourceDir'><Directory Id='ProgramFilesFolder'>
   <Directory Id='INSTALLDIR' Name='Bench%(n)d'>
    <Component Id='Main' Guid='12345678-1234-1234-1234-1234567891%(n)02d'>
%(files)s
    </Component></Directory></Directory></Directory>
  <Feature Id='All' Level='1'><ComponentRef Id='Main'/></Feature>
 </Product>
</Wix>
"""


def need(program):
    if not shutil.which(program):
        sys.exit("needs %s (tools/install-deps installs it)" % program)


def batches(limit, size):
    """Lists of real files, about size bytes each, up to limit bytes in all."""
    out, batch, got, total = [], [], 0, 0
    for root in SOURCES:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                n = os.path.getsize(path)
                if n == 0 or n > 4 * MB or not os.access(path, os.R_OK):
                    continue
                batch.append(path)
                got += n
                total += n
                if got >= size:
                    out.append(batch)
                    batch, got = [], 0
                if total >= limit:
                    return out
    if batch:
        out.append(batch)
    return out


def stage_files(batch, dest):
    """Copies the batch into dest under short unique names; returns the names."""
    os.makedirs(dest)
    names = []
    for i, path in enumerate(batch):
        name = "f%04d_%s" % (i, re.sub(r"[^A-Za-z0-9._]", "_", os.path.basename(path))[:40])
        shutil.copyfile(path, os.path.join(dest, name))
        names.append(name)
    return names


def make_corpus(corpus, limit_dir):
    if os.path.isdir(corpus) and os.path.isdir(limit_dir):
        return
    print("making the corpus in", corpus, "...")
    for d in (corpus, limit_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    scratch = os.path.join(WORK, "scratch")
    for k, batch in enumerate(batches(60 * MB, 4 * MB)):
        shutil.rmtree(scratch, ignore_errors=True)
        names = stage_files(batch, scratch)
        kind = ("gcab", "wixl", "msibuild")[k % 3]
        stored = os.path.join(scratch, "stored.cab")
        subprocess.run(["gcab", "-c", stored] + names, cwd=scratch, check=True)
        if kind == "gcab":
            subprocess.run(["gcab", "-c", "-z", os.path.join(corpus, "gcab%02d.cab" % k)] + names, cwd=scratch, check=True)
            shutil.copyfile(stored, os.path.join(limit_dir, "gcab%02d.cab" % k))
        elif kind == "msibuild":
            packed = os.path.join(scratch, "packed.cab")
            subprocess.run(["gcab", "-c", "-z", packed] + names, cwd=scratch, check=True)
            for src, dest in ((packed, corpus), (stored, limit_dir)):
                subprocess.run(["msibuild", os.path.join(dest, "msibuild%02d.msi" % k), "-a", "data.cab", src], check=True)
        else:
            files = "\n".join("     <File Id='f%d' Name='%s' Source='%s'/>" % (i, n, n) for i, n in enumerate(names))
            with open(os.path.join(scratch, "p.wxs"), "w") as f:
                f.write(WXS % {"n": k, "files": files})
            msi = os.path.join(corpus, "wixl%02d.msi" % k)
            subprocess.run(["wixl", "-o", msi, "p.wxs"], cwd=scratch, check=True)
            # The limit's MSI is the same database with the same cabinet stored: wixl's
            # cabinet, its files taken out and put back in their order without -z.
            cab = os.path.join(scratch, "wixl.cab")
            with open(cab, "wb") as f:
                subprocess.run(["msiinfo", "extract", msi, "data.cab"], stdout=f, check=True)
            files = os.path.join(scratch, "wixl-files")
            os.makedirs(files)
            subprocess.run(["gcab", "-x", "-C", files, cab], check=True, stdout=subprocess.DEVNULL)
            order = subprocess.run(["gcab", "-t", cab], capture_output=True, text=True, check=True).stdout.split()
            same_stored = os.path.join(scratch, "wixl-stored.cab")
            subprocess.run(["gcab", "-c", same_stored] + order, cwd=files, check=True)
            limit_msi = os.path.join(limit_dir, "wixl%02d.msi" % k)
            shutil.copyfile(msi, limit_msi)
            subprocess.run(["msibuild", limit_msi, "-a", "data.cab", same_stored], check=True)
    shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(WORK, "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    seven = find_7zip()
    for p in ("gcab", "wixl", "msibuild", "msiinfo"):
        need(p)
    build_release()
    os.makedirs(WORK, exist_ok=True)
    limit_dir = args.corpus + "-stored"
    make_corpus(args.corpus, limit_dir)

    pkg = os.path.join(WORK, "corpus.pkg")
    pack_time, _, report = timed([os.path.join(BUILD, "trov-pack"), "-v", args.corpus, "-o", pkg], capture=True)
    os.chmod(pkg, 0o755)
    # The same with 7zz -mx=9's dictionary (64 MiB, which the default level reaches only
    # where the stream passes 32 MiB): --dict 26, and level 9; and trov-pack on the limit's own files,
    # what LZMA and BCJ2 make of the stored cabinets, so that the cabinets' own cost shows
    # apart from the compressor's.
    settings = [[], ["--dict", "26"], ["-9"]]
    corpus_pkgs, stored_pkgs = [pkg], []
    for extra in settings:
        name = "".join(extra).replace("-", "_")
        if extra:
            corpus_pkgs.append(os.path.join(WORK, "corpus%s.pkg" % name))
            timed([os.path.join(BUILD, "trov-pack"), "-q"] + extra + [args.corpus, "-o", corpus_pkgs[-1]])
        stored_pkgs.append(os.path.join(WORK, "limit%s.pkg" % name))
        timed([os.path.join(BUILD, "trov-pack"), "-q", "--no-optimize"] + extra + [limit_dir, "-o", stored_pkgs[-1]])
    m = re.search(r"deflate: (\d+) of (\d+) streams rebuilt", report)
    rebuilt, found = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
    archive, limit = os.path.join(WORK, "corpus.7z"), os.path.join(WORK, "limit.7z")
    seven_time, _ = seven_archive(seven, args.corpus, archive)
    seven_archive(seven, limit_dir, limit)

    pkg_size, seven_size, limit_size = os.path.getsize(pkg), os.path.getsize(archive), os.path.getsize(limit)
    stub_size = os.path.getsize(os.path.join(BUILD, "trov-stub"))
    print()
    print("corpus: %.1f MB of cabinets and MSI files in %s" % (tree_size(args.corpus) / MB, args.corpus))
    print("%-34s %12s %12s %8s" % ("", "trov", "7-Zip", "ratio"))
    print("%-34s %12.2f %12.2f %8.3f" % ("size (MB)", pkg_size / MB, seven_size / MB, pkg_size / seven_size))
    print("%-34s %12.2f %12.2f %8.3f" % ("size without the stub (MB)", (pkg_size - stub_size) / MB, seven_size / MB,
                                         (pkg_size - stub_size) / seven_size))
    print("%-34s %12.2f %12s %8.3f" % ("limit: 7-Zip of stored cabinets", limit_size / MB, "",
                                       (pkg_size - stub_size) / limit_size))
    print("%-34s %12.1f %12.1f %8.2f" % ("build time (s)", pack_time, seven_time, pack_time / seven_time))
    if found:
        print("MSZIP blocks rebuilt: %d of %d (%.1f%%, target 95%%)" % (rebuilt, found, 100.0 * rebuilt / found))
    print("package without the stub %+.1f%% against the limit (target: within 5%%)" %
          (100.0 * ((pkg_size - stub_size) / limit_size - 1)))
    print()
    print("%-44s %10s %10s %10s %10s" % ("without the stub (MB)", "default", "--dict 26", "-9", "limit"))
    sizes = [os.path.getsize(p) - stub_size for p in corpus_pkgs]
    stored = [os.path.getsize(p) - stub_size for p in stored_pkgs]
    print("%-44s %10.2f %10.2f %10.2f" % (("trov-pack, the corpus",) + tuple(n / MB for n in sizes)))
    print("%-44s %10.2f %10.2f %10.2f %10.2f" % (("trov-pack --no-optimize, the limit's files",) +
                                                 tuple(n / MB for n in stored) + (limit_size / MB,)))
    print("%-44s %+9.1f%% %+9.1f%% %+9.1f%%" % (("corpus against the limit",) +
                                                tuple(100.0 * (n / limit_size - 1) for n in sizes)))
    print("%-44s %+9.1f%% %+9.1f%% %+9.1f%%" % (("of which the cabinets' own cost",) +
                                                tuple(100.0 * (a - b) / limit_size for a, b in zip(sizes, stored))))

    extraction_against_7zip(pkg, seven, archive, args.corpus, os.path.join(WORK, "out"), args.runs)

if __name__ == "__main__":
    main()
