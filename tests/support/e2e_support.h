// What the end-to-end tests share: temporary folders, trees, child processes, and
// packages built through the builder library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder/package/package_writer.h"

#include <sched.h>

// A fresh folder below the system's temporary path, removed with its content at the end.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
void make_dirs(const std::string& path);
bool exists(const std::string& path);
// The names in folder dir, without "." and ".."; none when it cannot be read.
std::vector<std::string> entries_of(const std::string& dir);
void remove_tree(const std::string& path);
// Sets the last-write time of a file or folder (seconds since 1970, plus nanoseconds).
void set_mtime(const std::string& path, int64_t seconds, long nanoseconds = 0);
// Entries below root: relative path → description (kind, size, read-only, time and, for
// files, a digest of the content).  Two trees are equal when their maps are.
std::map<std::string, std::string> describe_tree(const std::string& root, bool with_times = true);
// Human-readable differences between two tree descriptions ("" when equal).
std::string tree_differences(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got);

struct RunResult {
    int status = -1;       // exit status (0 to 255), or -1 when it could not be started
    std::string output;    // standard output and standard error together
};
// Runs argv in cwd with extra environment settings; waits at most timeout_s seconds
// (then kills it and reports status -2).
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::map<std::string, std::string>& env = {}, int timeout_s = 300);

// The stubs and tools the build made.
std::string linux_stub();
std::string win32_stub();   // "" when the Windows build is missing
std::string win32_hold_mutex();
std::string trov_pack_exe();  // the Windows builder (preset win64-tools)
bool wine_available();       // a Windows stub and the wine program are both there
// A Linux path as the Windows programs under Wine see it ("Z:" and backslashes).
std::string wine_path(const std::string& path);
// The command that runs a Windows package under Wine with its temporary path (TMP and
// TEMP) set to temp, a Linux folder, for that run alone: Wine sets both from the prefix's
// registry for a program started from Linux, but a program started by a Windows one
// (here Wine's command shell) gets the environment its parent gives it.  The shell
// waits for the package and ends with its exit code.
std::vector<std::string> wine_run_with_temp(const std::string& package, const std::vector<std::string>& args,
                                            const std::string& temp);
// The environment the Wine runs use: the 32-bit prefix in the build tree
// (build/wineprefix-win32), no debug output, message boxes to standard error.
std::map<std::string, std::string> wine_env();

// The Wine environment for trov-pack.exe: the 64-bit prefix, build/wineprefix-win64
// (tools/test-all keeps a server for each).
std::map<std::string, std::string> wine64_env();
// The environment of a Linux run started in folder: its own temporary path, and so its
// own single-instance lock, so that tests can run side by side.
std::map<std::string, std::string> linux_run_env(const std::string& folder);

// Builds a package of folder with the builder library (the stub's bytes in front).
// Fails the current test on error.
void pack_folder(const std::string& folder, const std::string& stub, const std::string& out,
                 const std::vector<PackRecord>& records = {}, const char* codepage = nullptr);
// Builds a package from a ready plan.
void pack_plan(const PackagePlan& plan, const std::string& stub, const std::string& out);
// Runs a package: directly on Linux, through wine for a .exe.  cwd is the folder to
// start in.
RunResult run_package(const std::string& package, const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env = {});
// The full error code in a package's error log (the number after the package name in
// "error code NAME.CODE."), or the code named by a short-form message; 0 when none.
std::string error_log_text(const std::string& package);

// A child that must not get ahead of the test (the test sees a file begun, or an open,
// and acts before the child can go on): on a busy machine the test may lose its
// processor for longer than the child needs, so the child gets none of its own.  While
// this object lives the test runs on one processor; a child started then and put to
// idle priority (run_at_idle_priority, in the child) shares it and runs only while the
// test sleeps.  A waking test always takes the processor back, so nothing of the child
// happens between the test seeing what it waited for and its next step.
struct SharedProcessor {
    cpu_set_t saved;
    SharedProcessor();
    ~SharedProcessor();
    SharedProcessor(const SharedProcessor&) = delete;
    SharedProcessor& operator=(const SharedProcessor&) = delete;
};
void run_at_idle_priority();
