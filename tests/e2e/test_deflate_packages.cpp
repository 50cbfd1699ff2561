// Folders of deflate-bearing files packed with the deflate optimizer and extracted by both
// stubs: ZIP archives from several writers (by hand, Info-ZIP's zip, Python's zipfile,
// real .jar files of the machine), files with zlib streams from the system zlib at many
// settings, and files that only look like them.  Every file must come out as it went in;
// the report must show that the streams the encoder can imitate were rebuilt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

bool program_exists(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

// Up to n regular .jar files between 30 and 400 KB from the machine's Java folder.
std::vector<std::string> machine_jars(size_t n) {
    std::vector<std::string> out;
    DIR* d = opendir("/usr/share/java");
    if (!d) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string s = e->d_name;
        if (s.size() > 4 && s.substr(s.size() - 4) == ".jar") names.push_back(s);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& s : names) {
        struct stat st;
        const std::string p = "/usr/share/java/" + s;
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 30000 && st.st_size < 400000)
            out.push_back(p);
        if (out.size() == n) break;
    }
    return out;
}

// The folder every test packs; made once.
struct Corpus {
    TempDir dir;
    std::string root;
    // Files whose every deflate stream the encoder can imitate.
    std::vector<std::string> fully_rebuilt;
    bool with_real_jars = false;

    Corpus() {
        root = dir / "in";
        make_dirs(root + "/zlib");
        make_dirs(root + "/zip/empty folder");
        const Bytes text = text_bytes(40000, 1);

        // zlib streams from the system zlib, between other bytes.
        Bytes levels = bytes_of("header of some file format\n");
        for (int level = 1; level <= 9; level++) {
            append_bytes(&levels, zlib_deflate(text_bytes(15000 + 1000 * level, level), level));
            append_bytes(&levels, random_bytes(13 * level, level));
        }
        write_file(root + "/zlib/levels.bin", levels);
        Bytes windows;
        for (int wbits = 9; wbits <= 15; wbits++)
            for (int mem : {1, 5, 9}) append_bytes(&windows, zlib_deflate(text_bytes(9000, wbits * 10 + mem), 6, wbits, mem));
        write_file(root + "/zlib/windows and memory.bin", windows);
        fully_rebuilt = {"zlib/levels.bin", "zlib/windows and memory.bin"};
        // Streams the system zlib flushes (its flushes differ from zlib 1.2.1's; the
        // file must come out whole, rebuilt or not) and headers that lead nowhere.
        Bytes odd = random_bytes(3000, 5);
        append_bytes(&odd, zlib_deflate(text, 6, 15, 8, 1));                 // filtered strategy
        odd.insert(odd.end(), {0x78, 0x9C, 0x00, 0x01, 0x02, 0x78, 0xDA}); // false headers
        append_bytes(&odd, zlib_deflate(text, 0));                           // stored by a newer zlib
        write_file(root + "/zlib/odd.bin", odd);

        // ZIP archives written by hand.
        const std::vector<TestZipMember> members = {{"a.txt", text},
                                                    {"sub/", {}, 0},
                                                    {"b.bin", random_bytes(5000, 2), 0},
                                                    {"c.txt", text_bytes(7000, 3), 8, 9, 9},
                                                    {"empty.txt", {}}};
        write_file(root + "/zip/classic.zip", make_test_zip(members));
        write_file(root + "/zip/streaming.jar", make_test_zip(members, {.streaming = true, .directory_order = {4, 2, 0, 1, 3}}));
        write_file(root + "/zip/self-extracting.exe",
                   make_test_zip(members, {.streaming = true, .prefix = random_bytes(4096, 4), .offsets_from_archive = true}));
        fully_rebuilt.insert(fully_rebuilt.end(), {"zip/classic.zip", "zip/streaming.jar", "zip/self-extracting.exe"});
        std::vector<TestZipMember> mixed = members;
        const Bytes unusual = random_bytes(30000, 6);
        mixed.push_back({"small stored blocks.bin", unusual, 8, 6, 8, stored_blocks(unusual, 1000)});
        write_file(root + "/zip/one member stays.zip", make_test_zip(mixed));
        Bytes damaged = make_test_zip(members);
        damaged.resize(damaged.size() - 3);
        write_file(root + "/zip/damaged.zip", damaged);

        // Info-ZIP's zip, into a file and into a pipe (then with data descriptors).
        const std::string src = dir / "src";
        make_dirs(src);
        write_file(src + "/one.txt", text_bytes(60000, 7));
        write_file(src + "/two.bin", random_bytes(20000, 8));
        write_file(src + "/three.txt", text_bytes(3000, 9));
        if (program_exists("/usr/bin/zip")) {
            for (const char* level : {"-1", "-6", "-9"}) {
                const std::string out = root + "/zip/info-zip" + level + ".zip";
                EXPECT_EQ(run_process({"/usr/bin/zip", "-q", "-X", level, out, "one.txt", "two.bin", "three.txt"}, src).status, 0);
                fully_rebuilt.push_back(std::string("zip/info-zip") + level + ".zip");
            }
            EXPECT_EQ(run_process({"/bin/sh", "-c", "/usr/bin/zip -q -X - one.txt three.txt | cat > '" + root + "/zip/piped.zip'"}, src)
                          .status,
                      0);
            fully_rebuilt.push_back("zip/piped.zip");
        }
        // Python's zipfile, into a file and into a stream that cannot seek.
        if (program_exists("/usr/bin/python3")) {
            const std::string script =
                "import io, sys, zipfile\n"
                "class Pipe(io.RawIOBase):\n"
                "    def __init__(s, f): s.f = f\n"
                "    def writable(s): return True\n"
                "    def write(s, b): return s.f.write(b)\n"
                "for name, out in (('python.whl', None), ('python-stream.zip', 1)):\n"
                "    f = open(sys.argv[1] + '/' + name, 'wb')\n"
                "    with zipfile.ZipFile(Pipe(f) if out else f, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                "        for n in ('one.txt', 'two.bin', 'three.txt'): z.write(n)\n"
                "        z.writestr('level9.txt', open('one.txt','rb').read()[:20000], compresslevel=9)\n"
                "        z.writestr(zipfile.ZipInfo('dir/'), b'')\n"
                "    f.close()\n";
            EXPECT_EQ(run_process({"/usr/bin/python3", "-c", script, root + "/zip"}, src).status, 0);
            fully_rebuilt.insert(fully_rebuilt.end(), {"zip/python.whl", "zip/python-stream.zip"});
        }
        // Real archives from the machine, when it has any.
        for (const std::string& jar : machine_jars(2)) {
            write_file(root + "/zip/" + jar.substr(jar.rfind('/') + 1), read_file(jar));
            with_real_jars = true;
        }
        write_file(root + "/plain.txt", text_bytes(5000, 10));
        write_file(root + "/empty", {});
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class DeflatePackages : public StubTest<Target> {};

TEST_P(DeflatePackages, EveryFileComesOutAsItWentIn) {
    Corpus& c = corpus();
    OptimizedFolder packed;
    ASSERT_TRUE(optimize_verified(c.root, &packed));
    const auto& [plan, report, text] = packed;
    for (const std::string& name : c.fully_rebuilt) {
        const FileOptimizeReport* f = file_report(report, name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_GT(f->streams_found, 0u) << name;
        EXPECT_EQ(f->streams_rebuilt, f->streams_found) << name << "\n" << text;
    }
    for (const FileOptimizeReport& f : report.files) {
        if (f.path == "zip/streaming.jar" || f.path == "zip/self-extracting.exe") {
            EXPECT_EQ(f.form, "ZIP") << text;
        } else if (f.path == "zip/one member stays.zip") {
            EXPECT_EQ(f.streams_rebuilt + 1, f.streams_found) << text;
        } else if (f.path == "zip/damaged.zip") {
            EXPECT_EQ(f.streams_rebuilt, 0u) << text;
        } else if (c.with_real_jars && f.path.size() > 4 && f.path.substr(f.path.size() - 4) == ".jar") {
            EXPECT_GT(f.streams_rebuilt, 0u) << text; // Debian's jars: all made by zlib's defaults
        }
    }

    expect_folder_extracted(target(), plan, c.root);
}

INSTANTIATE_ON_EVERY_STUB(DeflatePackages);

} // namespace
