// trov-unpack: lists, tests and extracts packages on the stub's own code, whichever stub
// they carry, and never starts the package's setup program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "builder/engine/stream_layout.h"
#include "package/format.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

// A folder with streams the builder rebuilds (ZIP, zlib, gzip), an empty file, nested
// folders, and a setup program that would leave a mark if it ever ran.
void make_folder(const TempDir& t) {
    make_dirs(t / "in/sub/deeper");
    write_file(t / "in/a.zip", make_test_zip({{"x.txt", text_bytes(40000, 1)}}));
    write_file(t / "in/sub/z.bin", zlib_deflate(text_bytes(30000, 2), 9));
    write_file(t / "in/sub/deeper/t.gz", zlib_deflate(text_bytes(20000, 3), 6, 31));
    write_text(t / "in/sub/empty", "");
    write_file(t / "in/setup", read_file(TROV_FAKE_SETUP_LINUX));
    chmod((t / "in/setup").c_str(), 0755);
}

RunResult unpack(const TempDir& t, std::vector<std::string> args) {
    args.insert(args.begin(), TROV_UNPACK);
    make_dirs(t / "tmp");
    return run_process(args, t.path, {{"TMPDIR", t / "tmp"}, {"FAKE_SETUP_RECORD", t / "ran"}});
}

bool empty_folder(const std::string& path) { return describe_tree(path).empty(); }

} // namespace

TEST(Unpack, ListsTestsAndExtractsWithoutStartingTheSetup) {
    TempDir t;
    make_folder(t);
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup.run", "--run", "setup"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;

    r = unpack(t, {t / "setup.run", "-l"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"a.zip  [", "sub/", "sub/deeper/", "sub/z.bin  [zlib streams]", "sub/deeper/t.gz  [",
                             "sub/empty", "7 entries"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;

    r = unpack(t, {t / "setup.run", "-t"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("every digest and every file is right"), std::string::npos) << r.output;
    EXPECT_TRUE(empty_folder(t / "tmp")) << "the test left files in the temporary folder";

    r = unpack(t, {t / "setup.run", "-d", t / "out/here"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out/here")), "");
    EXPECT_TRUE(empty_folder(t / "tmp"));
    EXPECT_FALSE(exists(t / "ran")) << "trov-unpack started the setup program";
}

// -t runs every stage into a sink and writes nothing at all: not even the run's private
// temporary folder is made when no stage needs scratch space.  The temporary path (and
// the Windows folder, the fall-back) lie below a plain file, where nobody, root included,
// can make a folder; the current folder stays empty.  A stage that fails still ends the
// test with its code.
TEST(Unpack, TestWritesNothing) {
    TempDir t;
    make_folder(t);
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup.run"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    PackagePlan bad;
    PackEntry e;
    e.name = "f";
    e.attributes = 0x20;
    e.size = 100;
    bad.entries.push_back(e);
    StreamLayout l;
    l.file_start();
    l.stage(99); // no stage has this type
    l.bytes(std::vector<uint8_t>(100, 7));
    l.resume();
    bad.stream = l.stream;
    bad.records.push_back(l.apos_record());
    pack_plan(bad, linux_stub(), t / "unknown-stage.run");

    write_text(t / "blocker", "");
    make_dirs(t / "cwd");
    const std::map<std::string, std::string> env = {
        {"TMPDIR", t / "blocker/tmp"}, {"SystemRoot", t / "blocker/windows"}, {"windir", t / "blocker/windows"}};
    r = run_process({TROV_UNPACK, t / "setup.run", "-t"}, t / "cwd", env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("every digest and every file is right"), std::string::npos) << r.output;
    r = run_process({TROV_UNPACK, t / "unknown-stage.run", "-t"}, t / "cwd", env);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("(error 1413 at 20.332)"), std::string::npos) << r.output;
    EXPECT_TRUE(empty_folder(t / "cwd"));
    EXPECT_EQ(describe_tree(t / "blocker"), describe_tree(t / "cwd")) << "the blocker changed";
}

TEST(Unpack, DamagedPackageEndsWithItsCodeAndLeavesNothing) {
    TempDir t;
    make_folder(t);
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup.run"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> bytes = read_file(t / "setup.run");
    bytes[bytes.size() - 200] ^= 0x55; // in the package, behind the stub
    write_file(t / "setup.run", bytes);

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {t / "setup.run", "-l"}, {t / "setup.run", "-t"}, {t / "setup.run", "-d", t / "out/here"}}) {
        SCOPED_TRACE(args.back());
        r = unpack(t, args);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("(error 6800 at "), std::string::npos) << r.output;
        EXPECT_FALSE(exists(t / "out")) << "a failed extraction left its folder";
        EXPECT_TRUE(empty_folder(t / "tmp"));
    }
    EXPECT_FALSE(exists(t / "setup.run_TROV_error.log")) << "trov-unpack wrote a log beside the package";

    r = unpack(t, {t / "no-such-package", "-l"});
    EXPECT_NE(r.status, 0);
    r = unpack(t, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("no PACKAGE given"), std::string::npos) << r.output;
}

// A Windows package opens on Linux as well: the package does not depend on its stub.
TEST(Unpack, ExtractsAWindowsPackage) {
    if (win32_stub().empty()) GTEST_SKIP() << "no Windows build";
    TempDir t;
    make_folder(t);
    RunResult r = run_process(
        {TROV_PACK, "-q", t / "in", "-o", t / "setup.exe", "--stub", win32_stub(), "--codepage", "utf-8"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    r = unpack(t, {t / "setup.exe", "-d", t / "out"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
}

// The Windows build of trov-unpack, under Wine, extracts a Windows package the same way.
TEST(WineUnpack, ExtractsWithTheWindowsBuild) {
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no Wine";
    const std::string exe = std::string(TROV_WIN32_DIR) + "/trov-unpack.exe";
    TempDir t;
    make_folder(t);
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup.exe", "--stub", win32_stub()}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> env = wine_env();
    r = run_process({"wine", exe, "setup.exe", "-d", "out"}, t.path, env);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
    r = run_process({"wine", exe, "setup.exe", "-l"}, t.path, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("sub/deeper/t.gz"), std::string::npos) << r.output;
}
