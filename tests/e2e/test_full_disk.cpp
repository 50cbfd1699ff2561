// A disk that fills up while the Linux stub writes a file: the run ends through the
// error path with the system's code (112), names the file, and leaves neither the half
// file nor its work folder.  The small disk is a tmpfs mounted below the extraction
// folder, so that the free-space check before the run (which looks at the folder's own
// drive) lets it start; mounting needs root, so the test skips without it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "builder/package/package_writer.h"
#include "package/format.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/image_fixtures.h"

namespace {

struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(const std::string& p, const char* size) : path(p) {
        make_dirs(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(FullDisk, AFileThatDoesNotFitEndsTheRunAndGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    TempDir work;
    SmallDisk disk(work / "out/sub", "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";

    PackagePlan plan;
    auto add = [&](const char* name, uint32_t parent, uint32_t attributes, uint32_t size) {
        PackEntry e;
        e.name = name;
        e.parent = parent;
        e.attributes = attributes;
        e.size = size;
        e.time = 132000000000000000ull;
        plan.entries.push_back(e);
    };
    constexpr uint32_t BIG = 3u << 20;
    add("sub", 0, 0x10, 0);
    add("small.txt", 1, 0x20, 5);
    add("big.bin", 1, 0x20, BIG);
    plan.stream = {'s', 'm', 'a', 'l', 'l'};
    plan.stream.resize(5 + BIG, 0x5A);
    // The folder exists (it holds the mount), so the package must ask for it as it is.
    plan.records.push_back({TAG_ODES, 0, {}});
    pack_plan(plan, linux_stub(), work / "pkg");

    RunResult r = run_package(work / "pkg", {"/kvt_o" + (work / "out")}, work.path);
    EXPECT_EQ(r.status, 112) << r.output;
    EXPECT_NE(r.output.find("File: " + (work / "out/sub/big.bin")), std::string::npos) << r.output;
    EXPECT_FALSE(exists(work / "out/sub/big.bin")) << "the half file is left on the full disk";
    for (const std::string& n : entries_of(work / ".tmp"))
        EXPECT_NE(n.substr(0, 3), "kvt") << "the work folder " << n << " is left behind";
}

// The same under Wine.  Wine shows a mount below the folder as a link, which the stub
// refuses to write through, so the small disk is the extraction folder itself; the
// free-space check counts bytes, and a tmpfs takes a page for each small file, so many
// one-byte files pass the check and fill the disk.
TEST(WineFullDisk, AFileThatDoesNotFitEndsTheRunAndGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    // Room for the free-space check (4 MB), 1280 pages.
    SmallDisk disk(work / "out", "size=5m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";

    PackagePlan plan;
    for (int i = 0; i < 1600; i++) {
        PackEntry e;
        e.name = "f" + std::to_string(i) + ".txt";
        e.attributes = 0x20;
        e.size = 1;
        e.time = 132000000000000000ull;
        plan.entries.push_back(e);
        plan.stream.push_back(static_cast<uint8_t>('a' + i % 26));
    }
    plan.records.push_back({TAG_ODES, 0, {}});
    pack_plan(plan, win32_stub(), work / "pkg.exe");

    RunResult r = run_package(work / "pkg.exe", {"/kvt_oout"}, work.path);
    const std::string log = error_log_text(work / "pkg.exe");
    EXPECT_EQ(r.status, 112) << r.output << log;
    // The file that found no page is named, and it goes (the files before it are whole
    // and stay, as after any failure in a folder the run did not make).
    const size_t at = log.find("File: Z:");
    ASSERT_NE(at, std::string::npos) << log << r.output;
    const size_t name = log.find("\\out\\f", at);
    ASSERT_NE(name, std::string::npos) << log;
    const int n = atoi(log.c_str() + name + 6);
    EXPECT_GT(n, 0) << log;
    EXPECT_FALSE(exists(work / ("out/f" + std::to_string(n) + ".txt"))) << "the half file is left on the full disk";
    EXPECT_TRUE(exists(work / ("out/f" + std::to_string(n - 1) + ".txt")));
}

// A stage that assembles its file in a paged store spills it into the run's temporary
// folder once it outgrows memory; there the disk is full.  The package: a compound file
// of 6 MB (the store keeps 1 MiB in memory) whose zlib stream makes the builder rebuild
// it through the compound-file stage.
void pack_store_package(const TempDir& work, const std::string& stub, const std::string& pkg) {
    make_dirs(work / "in");
    std::vector<TestCfbEntry> e(3);
    e[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    e[1] = {2, "packed", zlib_deflate(text_bytes(60000, 5), 6), 0xFFFFFFFF, 2, 0xFFFFFFFF};
    e[2] = {2, "big", random_bytes(6000000, 6), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    // Backwards chains: the zlib data is whole only in the compound stage's input.
    write_file(work / "in/big.doc", make_cfb(e, {.free_sectors = 1, .backwards = true}));
    PackagePlan plan;
    std::string error;
    ASSERT_TRUE(scan_folder(work / "in", &plan.entries, &error)) << error;
    plan.files_from_sources = true;
    OptimizeReport report;
    OptimizeOptions options;
    options.only_paying = false; // the random stream would keep it plain otherwise
    ASSERT_TRUE(optimize_deflate(&plan, options, &report, &error)) << error;
    ASSERT_EQ(report.files.size(), 1u);
    ASSERT_EQ(report.files[0].form, "compound file") << format_optimize_report(report, true);
    pack_plan(plan, stub, pkg);
}

TEST(FullDisk, AStoreThatCannotGrowEndsTheRunAndGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    TempDir work;
    // Room for the stub's check of the temporary disk (4 MB), not for the store's file.
    SmallDisk disk(work / ".tmp", "size=5m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
    ASSERT_NO_FATAL_FAILURE(pack_store_package(work, linux_stub(), work / "pkg"));

    RunResult r = run_package(work / "pkg", {"/kvt_o" + (work / "out")}, work.path);
    EXPECT_EQ(r.status, 112) << r.output;
    EXPECT_NE(r.output.find("File: " + (work / ".tmp/")), std::string::npos) << "the store's file must be named: " << r.output;
    EXPECT_FALSE(exists(work / "out")) << "the extraction folder is left";
    for (const std::string& n : entries_of(work / ".tmp"))
        EXPECT_NE(n.substr(0, 3), "kvt") << "the work folder " << n << " is left behind";
}

// The same under Wine, with the temporary path set for this run alone (the prefix's stays
// as the other tests expect it).  A mount shows as a link to Wine, so the temporary
// folder is a folder on the small disk.
TEST(WineFullDisk, AStoreThatCannotGrowEndsTheRunAndGoes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    SmallDisk disk(work / "disk", "size=5m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
    make_dirs(work / "disk/tmp");
    ASSERT_NO_FATAL_FAILURE(pack_store_package(work, win32_stub(), work / "pkg.exe"));

    RunResult r = run_process(wine_run_with_temp(work / "pkg.exe", {"/kvt_oout"}, work / "disk/tmp"), work.path, wine_env());
    const std::string log = error_log_text(work / "pkg.exe");
    EXPECT_EQ(r.status, 112) << r.output << log;
    // Scratch files are named with forward slashes, which Windows takes as well.
    EXPECT_NE(log.find("File: Z:" + (work / "disk/tmp/kvt")), std::string::npos) << "the store's file must be named: " << log << r.output;
    EXPECT_FALSE(exists(work / "out")) << "the extraction folder is left";
    EXPECT_TRUE(entries_of(work / "disk/tmp").empty()) << "the work folder " << entries_of(work / "disk/tmp")[0] << " is left behind";
}

// Bytes LZMA cannot shrink: their package is larger than a 1 MB disk.
void write_noise(const std::string& path) {
    std::vector<uint8_t> noise(2u << 20);
    uint32_t seed = 1;
    for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    write_file(path, noise);
}

TEST(FullDisk, TrovPackOnAFullDiskLeavesNoPackage) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    TempDir work;
    SmallDisk disk(work / "disk", "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
    make_dirs(work / "in");
    write_noise(work / "in/noise.bin");

    RunResult r = run_process({TROV_PACK, work / "in", "-o", work / "disk/setup", "-q", "--no-optimize"}, work.path, {});
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(work / "disk/setup"), std::string::npos) << "the message must say where: " << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_TRUE(entries_of(work / "disk").empty()) << "left on the full disk: " << entries_of(work / "disk")[0];
}

// The same for trov-pack.exe under Wine, into a folder on the small disk (the mount
// itself shows as a link there).
TEST(WineFullDisk, TrovPackExeOnAFullDiskLeavesNoPackage) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    if (!wine_available() || !exists(trov_pack_exe())) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    SmallDisk disk(work / "disk", "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here";
    make_dirs(work / "disk/out");
    make_dirs(work / "in");
    write_noise(work / "in/noise.bin");

    RunResult r = run_process({"wine", trov_pack_exe(), "in", "-o", "disk/out/setup.exe", "-q", "--no-optimize"}, work.path,
                              wine64_env());
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("disk/out/setup.exe"), std::string::npos) << "the message must say where: " << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_TRUE(entries_of(work / "disk/out").empty()) << "left on the full disk: " << entries_of(work / "disk/out")[0];
}

} // namespace
