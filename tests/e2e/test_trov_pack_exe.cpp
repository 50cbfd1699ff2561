// trov-pack.exe, the builder for Windows, run under Wine: it carries its stub, its packages
// are the same bytes as the Linux builder's, both stubs extract them, and it refuses what
// the Linux builder refuses with the same words.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/cabinet_fixtures.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

// Runs trov-pack.exe in cwd; paths are best given relative to it (Wine maps them alike).
RunResult run_pack_exe(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {"wine", trov_pack_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, wine64_env());
}

// A folder with a cabinet whose first folder is LZX (2^21 window) and a second MSZIP one,
// and the same inside other bytes.  Only the system's cabinet library can make such a
// cabinet again.
const std::vector<TestCabFile> LZX_FILES = {
    {"one.txt", text_bytes(70000, 31), 0}, {"two.bin", random_bytes(5000, 32), 0}, {"three.txt", text_bytes(9000, 33), 1}};

void make_lzx_folder(const std::string& in) {
    make_dirs(in);
    write_file(in + "/lzx.cab", make_test_cabinet(LZX_FILES, {.folder_types = {0x1503, 1}}));
    Bytes embedded = text_bytes(3000, 34);
    append_bytes(&embedded, make_test_cabinet({LZX_FILES[0], LZX_FILES[1]}, {.folder_types = {0x1503}}));
    write_file(in + "/setup.bin", embedded);
}

bool skip_without_windows_builds() {
    if (!wine_available()) return true;
    // tools/build-all builds trov-pack.exe with the Windows stub it carries.
    EXPECT_TRUE(exists(trov_pack_exe())) << "no " << trov_pack_exe() << " (cmake --preset win64-tools)";
    return !exists(trov_pack_exe());
}

struct PackCase {
    const char* name;
    std::function<void(const std::string& in)> make;
};

// A folder of each kind, built by trov-pack.exe and by the Linux trov-pack: the packages
// are the same bytes (names, times, attributes, analysis and layout agree), and the
// Windows stub under Wine and the Linux stub both give the folder back as it was.
TEST(WineTrovPackExe, BuildsTheLinuxBuildersBytesAndBothStubsExtractThem) {
    if (skip_without_windows_builds()) GTEST_SKIP() << "no Windows build or no wine";
    const PackCase cases[] = {
        {"plain files",
         [](const std::string& in) {
             make_dirs(in + "/sub/deeper");
             make_dirs(in + "/empty");
             write_text(in + "/readme.txt", "plain text\n");
             write_file(in + "/sub/data.bin", random_bytes(70000, 1));
             write_text(in + "/sub/deeper/nothing", "");
             set_mtime(in + "/readme.txt", 1300000000, 123456700);
         }},
        {"deflate-bearing files",
         [](const std::string& in) {
             make_dirs(in + "/lib");
             write_file(in + "/lib/archive.zip",
                        make_test_zip({{"a.txt", text_bytes(30000, 2)}, {"b.bin", random_bytes(2000, 3)}}));
             write_file(in + "/lib/notes.gz", zlib_deflate(text_bytes(20000, 4), 9, 31));
             write_file(in + "/stream.z", zlib_deflate(text_bytes(25000, 5), 6));
         }},
        {"names with spaces and beyond ASCII",
         [](const std::string& in) {
             make_dirs(in + "/Program Files/caf\xc3\xa9 cr\xc3\xa8me");        // café crème
             write_text(in + "/Program Files/caf\xc3\xa9 cr\xc3\xa8me/na\xc3\xafve \xc2\xbd.txt", "one half");
             write_text(in + "/\xc3\x9c" "bersicht & Stra\xc3\x9f" "e.txt", "umlaut"); // Übersicht & Straße
             write_text(in + "/two  spaces.txt", "x");
         }},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        c.make(t / "in");
        RunResult r = run_pack_exe({"-q", "in", "-o", "setup.exe"}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "linux-built.exe", "--stub", win32_stub()}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_file(t / "setup.exe") == read_file(t / "linux-built.exe"))
            << "trov-pack.exe and trov-pack wrote different packages of one folder";

        r = run_package(t / "setup.exe", {"/kvt_oout-windows"}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out-windows")), "");

        // A Linux package from trov-pack.exe: the stub comes from --stub, names stay UTF-8.
        r = run_pack_exe({"-q", "in", "-o", "setup", "--stub", linux_stub()}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        // Windows has no execute bit: one makes the package runnable where it is copied to.
        chmod((t / "setup").c_str(), 0755);
        r = run_package(t / "setup", {"/kvt_o" + t / "out-linux"}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out-linux")), "");
    }
}

struct ExeRefusal {
    const char* name;
    std::function<void(const TempDir& t)> make;
    std::vector<std::string> args; // after "-q in"
    const char* output;            // what must not exist afterwards
    const char* message;
};

// What trov-pack.exe refuses ends with a failure status, a message that names the fault,
// and no package.
TEST(WineTrovPackExe, RefusesWhatTheBuilderRefuses) {
    if (skip_without_windows_builds()) GTEST_SKIP() << "no Windows build or no wine";
    const ExeRefusal cases[] = {
        {"missing folder", [](const TempDir&) {}, {"-o", "out.exe"}, "out.exe", "in: No such file or directory"},
        {"names differing only in case",
         [](const TempDir& t) {
             make_dirs(t / "in/doc");
             write_text(t / "in/doc/Index.html", "a");
             write_text(t / "in/doc/index.html", "b");
         },
         {"-o", "out.exe"}, "out.exe", "doc/Index.html and doc/index.html: the names differ only in case"},
        {"output inside the folder", [](const TempDir& t) { write_text(t / "in/f", "x"); }, {"-o", "in\\out.exe"},
         "in/out.exe", "inside the folder"},
        {"name beyond the code page", [](const TempDir& t) { write_text(t / "in/\xe6\x97\xa5\xe6\x9c\xac.txt", "x"); },
         {"-o", "out.exe"}, "out.exe", "cannot be written in code page 1252"},
        {"unknown code page", [](const TempDir& t) { write_text(t / "in/f", "x"); },
         {"-o", "out.exe", "--codepage", "frob"}, "out.exe", "unknown code page frob"},
        {"missing stub", [](const TempDir& t) { write_text(t / "in/f", "x"); },
         {"-o", "out.exe", "--stub", "no-such-stub.exe"}, "out.exe", "no-such-stub.exe: No such file or directory (the stub)"},
    };
    for (const ExeRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        if (std::string(c.name) != "missing folder") make_dirs(t / "in");
        c.make(t);
        std::vector<std::string> args = {"-q", "in"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_pack_exe(args, t.path);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(exists(t / c.output)) << "a refused build left an output file";
    }
}

// The Linux builder has no cabinet library: an LZX cabinet stays as it is, and -v says why.
TEST(TrovPackLzxCabinets, StayPlainWithoutACabinetLibrary) {
    TempDir t;
    make_lzx_folder(t / "in");
    RunResult r = run_process({TROV_PACK, "-v", t / "in", "-o", t / "setup"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"  lzx.cab: LZX cabinet left plain: no cabinet library on this system\n",
                             "  setup.bin: LZX cabinet left plain: no cabinet library on this system\n",
                             "analyser cabinet: 0 pieces"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    r = run_package(t / "setup", {"/kvt_o" + t / "out"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
}

// trov-pack.exe extracts an LZX cabinet through the system's cabinet library and makes it
// again through the shim it carries, as the stub would.  Wine's library makes no LZX
// folders (it writes them stored), so the trial differs and the cabinet stays plain: the
// package is then the Linux builder's, byte for byte.  A cabinet the library cannot
// extract (a data block damaged under its checksum) says so.
TEST(WineTrovPackExe, TriesLzxCabinetsWithTheSystemsCabinetLibrary) {
    if (skip_without_windows_builds()) GTEST_SKIP() << "no Windows build or no wine";
    struct Case {
        const char* name;
        bool damaged;
        const char* reason;
    };
    const Case cases[] = {
        {"whole", false, "LZX cabinet left plain: the system's cabinet library does not make it again as it is"},
        {"damaged", true, "LZX cabinet left plain: the system's cabinet library cannot extract it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        make_lzx_folder(t / "in");
        if (c.damaged) {
            Bytes cab = read_file(t / "in/lzx.cab");
            cab[cab.size() - 100] ^= 0x5A; // in the last data block
            write_file(t / "in/lzx.cab", cab);
        }
        RunResult r = run_pack_exe({"-v", "in", "-o", "setup.exe"}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(std::string("  lzx.cab: ") + c.reason), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("analyser cabinet: 0 pieces"), std::string::npos) << r.output;
        r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "linux-built.exe", "--stub", win32_stub()}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_file(t / "setup.exe") == read_file(t / "linux-built.exe"));
        r = run_package(t / "setup.exe", {"/kvt_oout"}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
    }
}

// trov-pack.exe names itself as it is started, so that what it says can be typed back,
// and says nothing of the Linux builder's way of finding its stub, nor that it lacks the
// system's storage object for compiled help files (it has one; it does not use it yet).
TEST(WineTrovPackExe, NamesItselfAsItIsStarted) {
    if (skip_without_windows_builds()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir t;
    RunResult r = run_pack_exe({"--help"}, t.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("Usage: trov-pack.exe [options] FOLDER -o OUTPUT", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("the trov-stub.exe this"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("beside trov-pack"), std::string::npos) << r.output;
    r = run_pack_exe({"--frob"}, t.path);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("trov-pack.exe: unknown option --frob"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(trov-pack.exe --help lists the options)"), std::string::npos) << r.output;

    make_dirs(t / "in");
    Bytes chm = text_bytes(4000, 7);
    const uint8_t head[8] = {'I', 'T', 'S', 'F', 3, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), chm.begin());
    write_file(t / "in/help.chm", chm);
    r = run_pack_exe({"-v", "in", "-o", "setup.exe"}, t.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("compiled help files stay plain: this builder does not yet rebuild them through the "
                            "system's storage object"),
              std::string::npos)
        << r.output;
}

// trov-pack.exe interrupted by Ctrl+C while it writes the package: no partial file stays.
// It runs on a terminal (a pseudo-terminal), whose Ctrl+C Wine's console turns into the
// console's Ctrl+C event.  The partial file's name holds the Windows process number,
// which the test learns from the folder it watches; trov-pack.exe (and Wine's console)
// share the test's processor at idle priority, so the Ctrl+C comes as the file is made,
// before trov-pack.exe takes another step, and the 20 MB are still being written when the
// event's handler runs.  (What Wine cannot show: a process ended from outside, as closing
// the console ends it, keeps the file under a Wine server that outlives it, where Windows
// removes a file so marked as the process's handles close.)
TEST(WineTrovPackExe, CtrlCWhileThePackageIsWrittenLeavesNoPartialFile) {
    if (skip_without_windows_builds()) GTEST_SKIP() << "no Windows build or no wine";
    TempDir work;
    make_dirs(work / "in");
    make_dirs(work / "out");
    write_file(work / "in/data.bin", random_bytes(20u << 20, 41));
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (work / "out").c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM), 0);
    std::string partial; // its name once seen
    bool pressed = false, gone = false, ended = false;
    int status = 0, terminal = -1;
    pid_t pid;
    // The events that came within timeout_ms; false when none did.
    auto next_events = [&](int timeout_ms) {
        struct pollfd p = {watch, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        alignas(inotify_event) char buf[4096];
        const ssize_t n = read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            const std::string name = e->len ? e->name : "";
            if (name.find(".part") == std::string::npos) continue;
            if (partial.empty()) partial = name;
            if (!pressed && (e->mask & IN_CREATE)) {
                pressed = write(terminal, "\x03", 1) == 1;
            }
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) gone = true;
        }
        return true;
    };
    {
        SharedProcessor shared;
        pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            run_at_idle_priority();
            if (chdir(work.path.c_str()) != 0) _exit(126);
            for (const auto& [k, v] : wine64_env()) setenv(k.c_str(), v.c_str(), 1);
            const std::string exe = trov_pack_exe();
            execlp("wine", "wine", exe.c_str(), "in", "-o", "out/setup.exe", "-q", "-0", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        while (!pressed && !ended) {
            if (!next_events(50)) ended = waitpid(pid, &status, WNOHANG) == pid;
        }
    }
    // What it writes to the terminal must not stop it.
    for (char buf[256]; !ended;) {
        struct pollfd p = {terminal, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(terminal, buf, sizeof buf) <= 0) break;
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) waitpid(pid, &status, 0);
    close(terminal);
    ASSERT_TRUE(pressed) << "trov-pack.exe ended before the moment came, status " << status;
    for (int waited = 0; !gone && waited < 600; waited++) next_events(100);
    close(watch);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "not ended by the Ctrl+C: " << status;
    const std::vector<std::string> left = entries_of(work / "out");
    EXPECT_TRUE(left.empty()) << "left behind: " << left[0] << " (the partial file was " << partial << ")";
}

} // namespace
