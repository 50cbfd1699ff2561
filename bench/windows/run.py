#!/usr/bin/env python3
"""Windows stub against NSIS under the same Wine, on one folder of many small files.

Builds the same folder (default: a copy of /usr/share/doc, about 5,700 files with 2,400
gzip files among them) with makensis (Debian's nsis: SetCompressor /SOLID lzma, a 32 MB
dictionary, a silent installer) and with trov-pack (--no-optimize, and optimised), then
times the silent installs side by side in one Wine prefix with a kept server:
`setup.exe /S /D=FOLDER` against `package.exe /s /kvt_oFOLDER`, best of --runs, the
one-minute load average beside every figure.  Every install is compared with the folder.

    bench/windows/run.py [--folder DIR] [--runs N] [--level N] [--stub EXE]

--stub puts another build's trov-stub.exe in front of the packages (to compare builds).

Needs the win32 and linux-release builds (made here), wine and makensis.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import BUILD, MB, ROOT, build_release, same_trees, tree_size  # noqa: E402

WORK = os.path.join(ROOT, "build", "bench-windows")
STUB = os.path.join(ROOT, "build", "win32", "trov-stub.exe")


def copy_folder(src, dest):
    """Regular files of src into dest; links, and names a Windows folder could not hold
    beside one that differs only in case, are left out."""
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        taken = set()
        for name in sorted(dirnames):
            if name.lower() in taken:
                dirnames.remove(name)
            taken.add(name.lower())
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path) or name.lower() in taken:
                continue
            taken.add(name.lower())
            target = os.path.join(dest, os.path.relpath(path, src))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(path, target)


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder", default=None)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--level", type=int, default=3)
    ap.add_argument("--stub", default=STUB)
    args = ap.parse_args()
    for tool in ("wine", "wineserver", "makensis"):
        if not shutil.which(tool):
            sys.exit("needs %s (tools/install-deps installs it)" % tool)
    build_release()
    jobs = os.environ.get("TROV_JOBS") or str(os.cpu_count())
    subprocess.run(["cmake", "--preset", "win32"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "win32", "-j", jobs], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(WORK, exist_ok=True)
    folder = args.folder
    if not folder:
        folder = os.path.join(WORK, "doc")
        if not os.path.isdir(folder):
            print("copying /usr/share/doc ...", flush=True)
            copy_folder("/usr/share/doc", folder)
    folder = os.path.abspath(folder)
    files = sum(len(fs) for _, _, fs in os.walk(folder))

    nsis = os.path.join(WORK, "nsis-setup.exe")
    script = os.path.join(WORK, "bench.nsi")
    with open(script, "w") as f:
        f.write('Unicode true\nSetCompressor /SOLID lzma\nSetCompressorDictSize 32\nName "bench"\n'
                'OutFile "%s"\nInstallDir "$TEMP\\bench"\nRequestExecutionLevel user\nSilentInstall silent\n'
                'Section\nSetOutPath "$INSTDIR"\nFile /r "%s/*"\nSectionEnd\n' % (nsis, folder))
    started = time.monotonic()
    subprocess.run(["makensis", "-V1", script], check=True)
    nsis_build = time.monotonic() - started
    packages = [("NSIS", nsis, nsis_build, lambda out: [nsis, "/S", "/D=" + out])]
    for kind, opts in (("trov --no-optimize", ["--no-optimize"]), ("trov optimised", [])):
        pkg = os.path.join(WORK, "trov-%s%s.exe" % ("plain" if opts else "optimised",
                                                    "" if args.stub == STUB else "-other-stub"))
        started = time.monotonic()
        subprocess.run([os.path.join(BUILD, "trov-pack"), "-q", "-%d" % args.level] + opts +
                       [folder, "-o", pkg, "--stub", args.stub], check=True)
        packages.append((kind, pkg, time.monotonic() - started, (lambda p: lambda out: [p, "/s", "/kvt_o" + out])(pkg)))

    env = dict(os.environ, WINEPREFIX=os.path.join(WORK, "prefix"), WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", TROV_MESSAGE_BOX="stderr")
    subprocess.run(["wine", "wineboot", "--init"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env)
    subprocess.run(["wineserver", "-p"], env=env)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)
    out = os.path.join(WORK, "out")
    wine_out = "Z:" + out.replace("/", "\\")
    rows = []
    try:
        for kind, pkg, build_time, command in packages:
            best = None
            loads = []
            for _ in range(args.runs):
                shutil.rmtree(out, ignore_errors=True)
                loads.append(load())
                started = time.monotonic()
                subprocess.run(["wine"] + command(wine_out), env=env, check=True, stdout=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
                elapsed = time.monotonic() - started
                best = elapsed if best is None else min(best, elapsed)
            if not same_trees(folder, out):
                sys.exit("%s did not install the folder as it is" % kind)
            rows.append((kind, os.path.getsize(pkg), build_time, best, loads))
            print("%-20s %8.2f s   load %s" % (kind, best, ", ".join("%.1f" % x for x in loads)), flush=True)
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(out, ignore_errors=True)
    nsis_time = rows[0][3]
    print()
    print("folder: %s, %d files, %.1f MB; trov-pack -%d" % (folder, files, tree_size(folder) / MB, args.level))
    print("%-20s %10s %10s %12s %8s   %s" % ("", "size MB", "build s", "install s", "x NSIS", "load average (each run)"))
    for kind, size, build_time, best, loads in rows:
        print("%-20s %10.1f %10.1f %12.2f %8.2f   %s" % (kind, size / MB, build_time, best, best / nsis_time,
                                                      ", ".join("%.1f" % x for x in loads)))
    print("targets: trov --no-optimize <= 1.1x NSIS, optimised <= 1.3x NSIS")


if __name__ == "__main__":
    main()
