// trov-pack's compression levels: every level builds a package that the stub gives back
// byte for byte, the same package whatever the number of threads, and higher levels
// pack no larger than the level that stores every file as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_target.h"

namespace {

// A ZIP and a zlib stream for the analysers, code-like bytes for the branch converter,
// text repeated far apart for the dictionary, an empty file and a folder.
void make_folder(const std::string& root) {
    make_dirs(root + "/sub/deeper");
    write_file(root + "/a.zip", make_test_zip({{"x.txt", text_bytes(40000, 3)}, {"y.bin", random_bytes(3000, 4)}}));
    write_file(root + "/sub/z.bin", zlib_deflate(text_bytes(30000, 5), 9));
    Bytes code = random_bytes(20000, 6);
    for (size_t i = 0; i + 5 < code.size(); i += 37) code[i] = 0xE8;
    write_file(root + "/sub/code.exe", code);
    Bytes far = text_bytes(70000, 8);
    const Bytes again(far.begin(), far.begin() + 20000);
    far.insert(far.end(), again.begin(), again.end());
    write_file(root + "/sub/deeper/far.txt", far);
    write_file(root + "/empty", {});
}

using PackLevels = StubTest<Target>;

TEST_P(PackLevels, EveryLevelGivesTheFolderBack) {
    TempDir t;
    make_folder(t / "in");
    const bool on_windows = windows(target());
    std::vector<std::vector<uint8_t>> packages;
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string pkg = t / ("setup" + std::to_string(level) + (on_windows ? ".exe" : ""));
        // Both spellings: -N and --level N.
        std::vector<std::string> argv = {TROV_PACK, "-v", t / "in", "-o", pkg, "--stub",
                                         stub_for(target())};
        if (level % 2) {
            argv.push_back("-" + std::to_string(level));
        } else {
            argv.insert(argv.end(), {"--level", std::to_string(level)});
        }
        RunResult r = run_process(argv, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        // Level 0 leaves the deflate data as it is; the others rebuild it.
        if (level == 0)
            EXPECT_EQ(r.output.find("streams rebuilt"), std::string::npos) << r.output;
        else
            EXPECT_NE(r.output.find("deflate: 3 of 3 streams rebuilt"), std::string::npos) << r.output;
        packages.push_back(read_file(pkg));
        // Relative, so that the Windows stub under Wine takes it as it is.
        const std::string out = "out" + std::to_string(level);
        r = run_package(pkg, {"/kvt_o" + out}, t.path);
        ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
        EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / out)), "");
    }
    for (int level = 1; level <= 9; level++)
        EXPECT_LT(packages[level].size(), packages[0].size()) << "level " << level;
    EXPECT_TRUE(packages[1] != packages[9]) << "levels 1 and 9 compress alike";
}

INSTANTIATE_ON_EVERY_STUB(PackLevels);

// Each level gives the same bytes with one thread and with many.
TEST(PackLevelsReproducible, SamePackageForAnyThreadCount) {
    TempDir t;
    make_dirs(t / "in");
    for (uint32_t i = 0; i < 6; i++) {
        const std::string n = std::to_string(i);
        write_file(t / ("in/a" + n + ".zip"), make_test_zip({{"x.txt", text_bytes(5000 + 811 * i, i)}}));
        write_file(t / ("in/z" + n + ".bin"), zlib_deflate(text_bytes(4000 + 97 * i, 50 + i), 1 + i % 9));
    }
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::vector<uint8_t> first;
        for (const char* threads : {"1", "8"}) {
            const std::string out = t / ("setup-" + std::to_string(level) + "-" + threads);
            RunResult r = run_process({TROV_PACK, "-q", "-" + std::to_string(level), t / "in", "-o", out,
                                       "--threads", threads}, t.path);
            ASSERT_EQ(r.status, 0) << r.output;
            if (first.empty())
                first = read_file(out);
            else
                EXPECT_TRUE(read_file(out) == first) << "threads " << threads;
        }
    }
}

// --times lists the build's phases with their times and changes nothing in the package.
TEST(PackTimes, ListsThePhasesAndChangesNoByte) {
    TempDir t;
    make_folder(t / "in");
    RunResult plain = run_process({TROV_PACK, "-q", t / "in", "-o", t / "plain"}, t.path);
    ASSERT_EQ(plain.status, 0) << plain.output;
    RunResult timed = run_process({TROV_PACK, "-q", "--times", t / "in", "-o", t / "timed"}, t.path);
    ASSERT_EQ(timed.status, 0) << timed.output;
    EXPECT_TRUE(read_file(t / "timed") == read_file(t / "plain"));
    for (const char* phase : {"scanning the folder", "reading files", "analyser zip", "analyser zlib",
                              "trial rebuilds", "BCJ2 split", "LZMA of the main section",
                              "LZMA of the call section", "writing the package", "whole build"})
        EXPECT_NE(timed.output.find(phase), std::string::npos) << phase << "\n" << timed.output;
}

} // namespace
