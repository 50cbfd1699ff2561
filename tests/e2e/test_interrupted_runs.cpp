// Runs that end from outside while the Linux stub writes the files: SIGINT, SIGTERM and
// SIGHUP end them as a cancel (what the run made goes, the exit status says which signal
// it was); after a SIGKILL, which nothing can catch, the next run works all the same.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "builder/package/pack_levels.h"
#include "builder/package/package_writer.h"
#include "builder/engine/stream_layout.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

constexpr uint32_t BIG_SIZE = 8u << 20;

// The packages' files and the packages, made once for every case and stub.
const TempDir& package_folder() {
    static TempDir dir;
    return dir;
}

// One package for every case: a small file, then a big one, so that the run is busy
// writing the big one when the test sees it appear.
PackagePlan big_plan() {
    PackagePlan plan;
    {
        auto add = [&](const char* name, uint32_t size) {
            PackEntry e;
            e.name = name;
            e.attributes = 0x20;
            e.size = size;
            e.time = 132000000000000000ull;
            plan.entries.push_back(e);
        };
        add("first.txt", 5);
        add("big.bin", BIG_SIZE);
        plan.stream = {'f', 'i', 'r', 's', 't'};
        plan.stream.resize(5 + BIG_SIZE);
        uint32_t seed = 7;
        for (size_t i = 5; i < plan.stream.size(); i += 64) plan.stream[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    }
    return plan;
}

// Many files, each in two nested pass-through stages: the stub runs several of them side
// by side, so a signal comes while pieces are in flight and their output waits in memory.
PackagePlan staged_plan() {
    PackagePlan plan;
    {
        StreamLayout l;
        uint32_t seed = 11;
        for (int i = 0; i < 12; i++) {
            std::vector<uint8_t> data(1u << 20);
            for (size_t k = 0; k < data.size(); k += 32) data[k] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
            PackEntry e;
            e.name = "s" + std::to_string(100 + i);
            e.attributes = 0x20;
            e.size = static_cast<uint32_t>(data.size());
            e.time = 132000000000000000ull;
            plan.entries.push_back(e);
            l.file_start();
            wrap_pass_through(&l, data, 2);
        }
        plan.stream = l.stream;
        plan.records.push_back(l.apos_record());
    }
    return plan;
}

constexpr off_t ZIP_STOP_AT = 128 << 10;

// One ZIP archive of many large deflated members, rebuilt by the ZIP stage, whose
// members the stage hands to its workers: a signal comes while they deflate.
PackagePlan zip_plan() {
    const TempDir& dir = package_folder();
    PackagePlan plan;
    {
        std::vector<TestZipMember> members;
        for (uint32_t i = 0; i < 12; i++) members.push_back({"m" + std::to_string(i) + ".txt", text_bytes(512u << 10, i)});
        make_dirs(dir / "in");
        const Bytes zip = make_test_zip(members, {.streaming = true});
        // The run is stopped once a quarter of it is written.
        EXPECT_GT(zip.size(), 4u * ZIP_STOP_AT);
        write_file(dir / "in/many.zip", zip);
        std::string error;
        EXPECT_TRUE(scan_folder(dir / "in", &plan.entries, &error)) << error;
        plan.files_from_sources = true;
        OptimizeReport report;
        OptimizeOptions options;
        options.only_paying = false; // rebuilt whatever it costs; the estimates take long
        EXPECT_TRUE(optimize_deflate(&plan, options, &report, &error)) << error;
        const std::string form = report.files.size() == 1 ? report.files[0].form : "";
        EXPECT_EQ(form, "ZIP") << format_optimize_report(report, true);
        plan.layout.lzma = pack_level(0).lzma; // the fastest encoder: the package's size is of no interest
    }
    return plan;
}

using PlanMaker = PackagePlan (*)();

// The package of make's plan with stub in front (a ".exe" for the Windows stub).
const std::string& package_of(PlanMaker make, const std::string& stub) {
    static std::map<std::pair<PlanMaker, std::string>, std::string> made;
    std::string& pkg = made[{make, stub}];
    if (pkg.empty()) {
        const std::string name = package_folder() / ("pkg" + std::to_string(made.size()) + (stub == linux_stub() ? "" : ".exe"));
        pack_plan(make(), stub, name);
        pkg = name;
    }
    return pkg;
}

struct Child {
    pid_t pid = -1;
    std::string output_path;
};

Child start_package(const std::string& pkg, const std::string& cwd, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra_env = {}) {
    Child c;
    c.output_path = cwd + "/.output";
    auto env = linux_run_env(cwd);
    for (const auto& [k, v] : extra_env) env[k] = v;
    c.pid = fork();
    if (c.pid == 0) {
        int out = open(c.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        run_at_idle_priority();
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>(pkg.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

// Waits until path exists with at least min_size bytes (true) or the child has ended
// (false, *status set).  The short sleeps are the child's only time on the shared
// processor.
bool wait_for_file(const Child& c, const std::string& path, int* status, off_t min_size = 0) {
    struct stat st;
    const timespec pause = {0, 100 * 1000};
    for (;;) {
        if (stat(path.c_str(), &st) == 0 && st.st_size >= min_size) return true;
        if (waitpid(c.pid, status, WNOHANG) == c.pid) return false;
        nanosleep(&pause, nullptr);
    }
}

// What the run leaves in its temporary folder besides the single-instance lock file.
std::vector<std::string> leftovers(const std::string& tmp) {
    std::vector<std::string> left;
    for (const std::string& n : entries_of(tmp))
        if (n.size() < 5 || n.substr(n.size() - 5) != ".lock") left.push_back(n);
    return left;
}

struct SignalCase {
    const char* name;
    int signal_number;
};

const SignalCase SIGNALS[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

struct PackageCase {
    const char* name;
    PlanMaker plan;
    const char* file;                       // the run is busy once it has begun this one
    off_t min_size;                         // ... and written this many bytes of it
    std::map<std::string, std::string> env; // test aids, the workers' count
};

const PackageCase PACKAGES[] = {
    {"plain files", big_plan, "big.bin", 0, {}},
    {"pieces side by side", staged_plan, "s101", 0, {}},
    {"pieces spilling to the store", staged_plan, "s101", 0, {{"TROV_TEST_PIPELINE", "0,3"}}},
    // The first members are out, the stage's workers deflate the next ones.
    {"stage workers deflating", zip_plan, "many.zip", ZIP_STOP_AT, {{"TROV_WORKERS", "4"}}},
};

TEST(InterruptedRun, SignalsDuringExtractionEndItLikeACancel) {
    for (const PackageCase& p : PACKAGES) {
        for (const SignalCase& s : SIGNALS) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.name);
            TempDir work;
            const std::string& pkg = package_of(p.plan, linux_stub());
            Child c;
            int status = 0;
            {
                SharedProcessor shared;
                c = start_package(pkg, work.path, {"/kvt_oout"}, p.env);
                ASSERT_TRUE(wait_for_file(c, work / (std::string("out/") + p.file), &status, p.min_size))
                    << "the run ended before the file was begun";
                kill(c.pid, s.signal_number);
            }
            ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            EXPECT_EQ(WEXITSTATUS(status), 128 + s.signal_number);
            const std::vector<uint8_t> out = read_file(c.output_path);
            EXPECT_NE(std::string(out.begin(), out.end()).find("Process aborted by user."), std::string::npos)
                << std::string(out.begin(), out.end());
            EXPECT_FALSE(exists(work / "out")) << "the extraction folder the run made is left behind";
            EXPECT_TRUE(leftovers(work / ".tmp").empty()) << "left in the temporary folder: " << leftovers(work / ".tmp")[0];
            EXPECT_FALSE(exists(work / "pkg_TROV_error.log")) << "a cancel writes no error log";
        }
    }
}

TEST(InterruptedRun, ARunAfterAKillWorks) {
    TempDir work;
    const std::string& pkg = package_of(big_plan, linux_stub());
    Child c;
    int status = 0;
    {
        SharedProcessor shared;
        c = start_package(pkg, work.path, {"/kvt_oout"});
        ASSERT_TRUE(wait_for_file(c, work / "out/big.bin", &status)) << "the run ended before the big file was begun";
        kill(c.pid, SIGKILL);
    }
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The killed run's half file and work folder are still there; the next run must not
    // be stopped by them, nor by the lock the killed one held.  The folder of the name
    // exists, so the run takes the next free name, as always.
    RunResult r = run_package(pkg, {"/kvt_oout"}, work.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(work / "out_/first.txt"), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
    struct stat st;
    ASSERT_EQ(stat((work / "out_/big.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), BIG_SIZE);
}

// The Unix process of the Windows program Wine runs from the Windows path program (its
// first argument there), or -1.
pid_t wine_process_of(const std::string& program) {
    for (const std::string& n : entries_of("/proc")) {
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<uint8_t> line = read_file("/proc/" + n + "/cmdline");
        if (std::string(line.begin(), line.end()).c_str() == program) return static_cast<pid_t>(std::stol(n));
    }
    return -1;
}

// The Windows stub's progress window closed while pieces run side by side, or while the
// ZIP stage's workers deflate: the run ends as a cancel (7000), and the extraction folder
// and the work folder it made go.  The run starts at idle priority on the test's
// processor and goes on only while the test sleeps; once its window is up and it is
// busy, the test stops its process, has the window driver close the window, and lets it
// go on to see the close.
TEST(WineInterruptedRun, ClosingTheProgressWindowWhileStagesRunEndsItLikeACancel) {
    const std::string driver = std::string(TROV_WIN32_DIR) + "/window_driver.exe";
    if (!wine_available() || !exists(driver)) GTEST_SKIP() << "no Windows build or no wine";
    // The Wine server must run before the run starts, or it would inherit the run's
    // idle priority and processor.
    run_process({"wine", "cmd", "/c", "exit"}, "", wine_env());
    const PackageCase cases[] = {PACKAGES[1], PACKAGES[3]};
    for (const PackageCase& p : cases) {
        SCOPED_TRACE(p.name);
        TempDir work;
        make_dirs(work / "tmp");
        const std::string& pkg = package_of(p.plan, win32_stub());
        const std::string shown = work / "window.shown";
        auto watcher = std::async(std::launch::async, [&] {
            return run_process({"wine", driver, "wait", "MainClass", "120", "ready", wine_path(shown)}, work.path,
                               wine_env(), 150);
        });
        Child c;
        c.output_path = work / ".output";
        pid_t stub = -1;
        int status = 0;
        {
            SharedProcessor shared;
            c.pid = fork();
            if (c.pid == 0) {
                const int out = open(c.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, 1);
                dup2(out, 2);
                if (chdir(work.path.c_str()) != 0) _exit(126);
                run_at_idle_priority();
                for (const auto& [k, v] : wine_env()) setenv(k.c_str(), v.c_str(), 1);
                for (const auto& [k, v] : p.env) setenv(k.c_str(), v.c_str(), 1);
                const std::vector<std::string> args = wine_run_with_temp(pkg, {"/kvt_oout"}, work / "tmp");
                std::vector<char*> argv;
                for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
                _exit(127);
            }
            ASSERT_GT(c.pid, 0);
            ASSERT_TRUE(wait_for_file(c, shown, &status)) << "the run ended before its window showed";
            ASSERT_TRUE(wait_for_file(c, work / (std::string("out/") + p.file), &status, p.min_size))
                << "the run ended before the file was begun";
            stub = wine_process_of(wine_path(pkg));
            ASSERT_GT(stub, 0) << "no process of " << wine_path(pkg);
            kill(stub, SIGSTOP);
        }
        RunResult seen = watcher.get();
        EXPECT_EQ(seen.status, 0) << seen.output;
        RunResult d = run_process({"wine", driver, "close", "MainClass"}, work.path, wine_env(), 120);
        kill(stub, SIGCONT);
        EXPECT_EQ(d.status, 0) << d.output;
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        const std::vector<uint8_t> said = read_file(c.output_path);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7000 & 0xFF) << std::string(said.begin(), said.end());
        EXPECT_FALSE(exists(work / "out")) << "the extraction folder the run made is left behind";
        const std::vector<std::string> left = leftovers(work / "tmp");
        EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left[0];
        EXPECT_FALSE(exists(pkg.substr(0, pkg.size() - 4) + "_TROV_error.log")) << "a cancel writes no error log";
    }
}

} // namespace
