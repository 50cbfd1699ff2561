// Runs that end from outside while the Linux stub writes the files: SIGINT, SIGTERM and
// SIGHUP end them as a cancel (what the run made goes, the exit status says which signal
// it was); after a SIGKILL, which nothing can catch, the next run works all the same.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "builder/deflate_optimizer.h"
#include "builder/folder_scan.h"
#include "builder/pack_levels.h"
#include "builder/package_writer.h"
#include "builder/stream_layout.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

constexpr uint32_t BIG_SIZE = 8u << 20;

// One package for every case: a small file, then a big one, so that the run is busy
// writing the big one when the test sees it appear.
const std::string& big_package() {
    static TempDir dir;
    static std::string pkg;
    if (pkg.empty()) {
        PackagePlan plan;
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
        pack_plan(plan, linux_stub(), dir / "pkg");
        pkg = dir / "pkg";
    }
    return pkg;
}

// Many files, each in two nested pass-through stages: the stub runs several of them side
// by side, so a signal comes while pieces are in flight and their output waits in memory.
const std::string& staged_package() {
    static TempDir dir;
    static std::string pkg;
    if (pkg.empty()) {
        PackagePlan plan;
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
        pack_plan(plan, linux_stub(), dir / "pkg");
        pkg = dir / "pkg";
    }
    return pkg;
}

constexpr off_t ZIP_STOP_AT = 128 << 10;

// One ZIP archive of many large deflated members, rebuilt by the ZIP stage, whose
// members the stage hands to its workers: a signal comes while they deflate.
const std::string& zip_package() {
    static TempDir dir;
    static std::string pkg;
    if (pkg.empty()) {
        std::vector<TestZipMember> members;
        for (uint32_t i = 0; i < 12; i++) members.push_back({"m" + std::to_string(i) + ".txt", text_bytes(512u << 10, i)});
        make_dirs(dir / "in");
        const Bytes zip = make_test_zip(members, {.streaming = true});
        // The run is stopped once a quarter of it is written.
        EXPECT_GT(zip.size(), 4u * ZIP_STOP_AT);
        write_file(dir / "in/many.zip", zip);
        PackagePlan plan;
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
        pack_plan(plan, linux_stub(), dir / "pkg");
        pkg = dir / "pkg";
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
    const std::string& (*package)();
    const char* file;                       // the run is busy once it has begun this one
    off_t min_size;                         // ... and written this many bytes of it
    std::map<std::string, std::string> env; // test aids, the workers' count
};

const PackageCase PACKAGES[] = {
    {"plain files", big_package, "big.bin", 0, {}},
    {"pieces side by side", staged_package, "s101", 0, {}},
    {"pieces spilling to the store", staged_package, "s101", 0, {{"TROV_TEST_PIPELINE", "0,3"}}},
    // The first members are out, the stage's workers deflate the next ones.
    {"stage workers deflating", zip_package, "many.zip", ZIP_STOP_AT, {{"TROV_WORKERS", "4"}}},
};

TEST(InterruptedRun, SignalsDuringExtractionEndItLikeACancel) {
    for (const PackageCase& p : PACKAGES) {
        for (const SignalCase& s : SIGNALS) {
            SCOPED_TRACE(std::string(p.name) + ", " + s.name);
            TempDir work;
            const std::string& pkg = p.package();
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
    const std::string& pkg = big_package();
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
    RunResult r = run_package(big_package(), {"/kvt_oout"}, work.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(work / "out_/first.txt"), std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
    struct stat st;
    ASSERT_EQ(stat((work / "out_/big.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), BIG_SIZE);
}

} // namespace
