/*
 * Gives end-to-end tests their surroundings: temporary folders, file helpers, tree comparison,
 * process runs, and packing and running of packages on Linux or under Wine. A typical test packs a
 * folder with pack_folder, which plans the entries and hands over to pack_plan, then starts the
 * result with run_package and compares folders through describe_tree and tree_differences.
 * run_package picks the environment by the package's name and leaves the work to run_process.
 * Helpers that use ASSERT_ record a fatal failure and return, but their caller goes on unless it
 * checks.
 */
#include "support/e2e_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "builder/package/folder_scan.h"
#include "common/md5.h"

extern char** environ;

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trov-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // mkdtemp replaces the X characters in place, hence the writable, null-terminated copy.
    // Without a folder no test could go on, so failure ends the process.
    if (!mkdtemp(buf.data())) abort();
    path = buf.data();
}
TempDir::~TempDir() { remove_tree(path); }

// A file that cannot be opened gives the same empty result as an empty file, so callers that care
// must check.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}
void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void make_dirs(const std::string& path) {
    // Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
    // slash, and results are ignored so that folders already there do no harm.
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link with a missing target still exists here.
    return lstat(path.c_str(), &st) == 0;
}

// Names come in the order the system lists them, unsorted; a folder that cannot be opened gives
// none.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

void remove_tree(const std::string& path) {
    struct stat st;
    // Because lstat looks at the link itself, a link to a folder is unlinked below and its
    // target's content stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Without write permission on the folder its entries could not be removed, and tests may
        // leave read-only folders behind.
        chmod(path.c_str(), 0755);
        for (const std::string& name : entries_of(path)) remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void set_mtime(const std::string& path, int64_t seconds, long nanoseconds) {
    // The first element is the access time, which UTIME_OMIT leaves alone; only the modification
    // time changes.
    struct timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

namespace {

// Adds one line per entry below rel to out, keyed by the path relative to root, and calls itself
// for folders. The map sorts the keys, so listing order does not matter.
void describe(const std::string& root, const std::string& rel, bool with_times,
              std::map<std::string, std::string>* out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    for (const std::string& name : entries_of(dir)) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        char desc[256];
        // Times are compared to the 100 ns the package keeps.
        long long t = static_cast<long long>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100;
        if (S_ISDIR(st.st_mode)) {
            snprintf(desc, sizeof desc, "dir%s%s", with_times ? " t=" : "", with_times ? std::to_string(t).c_str() : "");
            (*out)[r] = desc;
            describe(root, r, with_times, out);
        } else {
            std::vector<uint8_t> data = read_file(root + "/" + r);
            uint8_t digest[16];
            char hex[33];
            md5_digest(data.data(), data.size(), digest);
            md5_hex_upper(digest, hex);
            // ro is 1 when the owner has no write permission. Content is compared by size and MD5,
            // so a difference fits in one short line.
            snprintf(desc, sizeof desc, "file size=%zu ro=%d md5=%s%s%s", data.size(), (st.st_mode & S_IWUSR) ? 0 : 1,
                     hex, with_times ? " t=" : "", with_times ? std::to_string(t).c_str() : "");
            (*out)[r] = desc;
        }
    }
}

} // namespace

std::map<std::string, std::string> describe_tree(const std::string& root, bool with_times) {
    std::map<std::string, std::string> out;
    describe(root, "", with_times, &out);
    return out;
}

// Walks want for missing and differing entries, then got for extra ones. An empty result means the
// trees are equal.
std::string tree_differences(const std::map<std::string, std::string>& want,
                             const std::map<std::string, std::string>& got) {
    std::string diff;
    for (const auto& [path, desc] : want) {
        auto it = got.find(path);
        if (it == got.end())
            diff += "missing: " + path + "\n";
        else if (it->second != desc)
            diff += "differs: " + path + "\n  want " + desc + "\n  got  " + it->second + "\n";
    }
    for (const auto& [path, desc] : got)
        if (!want.count(path)) diff += "extra: " + path + "\n";
    return diff;
}

// Runs a program with empty input and collects its output. The status is the exit code, 128 plus
// the signal number for a killed child (137 for signal 9), or -2 after a timeout. A child that
// cannot enter cwd exits with 126, one that cannot start the program with 127.
RunResult run_process(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::map<std::string, std::string>& env, int timeout_s) {
    RunResult result;
    int pipefd[2];
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        // Both output streams go into one pipe, so the text keeps the order in which it was
        // written.
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(127);
    }
    // While the parent held its own write end, the pipe would not report its end.
    close(pipefd[1]);
    // Read until the child has ended, not until the pipe closes: under Wine the services a
    // first start launches (services.exe, winedevice.exe ...) inherit the pipe and outlive
    // the program when a persistent wineserver keeps them.
    time_t deadline = time(nullptr) + timeout_s;
    char buf[4096];
    int status = 0;
    bool ended = false, open_pipe = true;
    while (open_pipe) {
        if (time(nullptr) > deadline) {
            // A child that has already ended keeps its real status here; only the leftover
            // processes were still writing.
            if (ended) break;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(pipefd[0]);
            result.status = -2;
            return result;
        }
        struct pollfd p = {pipefd[0], POLLIN, 0};
        // Until the child is known to have ended, the wait is 200 ms between checks; after that,
        // 100 ms of silence ends the reading.
        int r = poll(&p, 1, ended ? 100 : 200);
        if (r > 0) {
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n <= 0) open_pipe = false;
            else result.output.append(buf, static_cast<size_t>(n));
            // Output is drained before the child is checked again, so text written just before its
            // end is not lost.
            continue;
        }
        if (ended) break; // ended and nothing more within the grace period
        // WNOHANG returns at once while the child runs. ended also keeps it from being waited for
        // twice.
        if (waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    close(pipefd[0]);
    // Reached without ended when the pipe closed first; the status is still needed then.
    if (!ended) waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string linux_stub() { return TROV_STUB_LINUX; }

// An empty string means the stub was not built, which wine_available takes as a reason to say no.
std::string win32_stub() {
    std::string p = std::string(TROV_WIN32_DIR) + "/trov-stub.exe";
    return exists(p) ? p : "";
}
std::string trov_pack_exe() { return std::string(TROV_WIN64_TOOLS_DIR) + "/trov-pack.exe"; }
std::string win32_hold_mutex() { return std::string(TROV_WIN32_DIR) + "/hold_mutex.exe"; }

bool wine_available() {
    if (win32_stub().empty()) return false;
    RunResult r = run_process({"sh", "-c", "command -v wine"}, "");
    return r.status == 0;
}

// One prefix per architecture, named after it, with WINEARCH beside it, as every script
// that starts Wine has them (tools/wine-env): whichever runs first makes the prefix as the
// others expect it.
namespace {
// The empty override turns off mscoree and mshtml, so a new prefix does not ask to install Mono or
// Gecko.
std::map<std::string, std::string> wine_env_for(const char* arch) {
    return {{"WINEPREFIX", std::string(TROV_SOURCE_DIR) + "/build/wineprefix-" + arch},
            {"WINEARCH", arch},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"TROV_MESSAGE_BOX", "stderr"}};
}
} // namespace

std::map<std::string, std::string> wine_env() { return wine_env_for("win32"); }
std::map<std::string, std::string> wine64_env() { return wine_env_for("win64"); }

// Needs an absolute path, as Wine maps drive Z: to the root by default: "/tmp/a" becomes
// "Z:\tmp\a".
std::string wine_path(const std::string& path) {
    std::string p = "Z:" + path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::vector<std::string> wine_run_with_temp(const std::string& package, const std::vector<std::string>& args,
                                            const std::string& temp) {
    const std::string t = wine_path(temp);
    // No space stands before &&, because cmd would make it part of the variable's value. Nothing
    // is quoted, so paths and arguments must be free of spaces.
    std::string line = "set TMP=" + t + "&& set TEMP=" + t + "&& " + wine_path(package);
    for (const std::string& a : args) line += " " + a;
    return {"wine", "cmd", "/c", line};
}

std::map<std::string, std::string> linux_run_env(const std::string& folder) {
    const std::string tmp = folder + "/.tmp";
    // The folder is created as a side effect, and one already there is kept. It lies inside the
    // given folder, so a tree listing of that folder includes it.
    mkdir(tmp.c_str(), 0700);
    return {{"TMPDIR", tmp}, {"XDG_RUNTIME_DIR", tmp}};
}

void pack_plan(const PackagePlan& plan, const std::string& stub, const std::string& out) {
    std::vector<uint8_t> stub_bytes = read_file(stub);
    ASSERT_FALSE(stub_bytes.empty()) << "no stub at " << stub;
    std::string error;
    ASSERT_TRUE(write_package(plan, stub_bytes, out, &error)) << error;
    // write_package's result must be executable for run_package to start it directly.
    chmod(out.c_str(), 0755);
}

void pack_folder(const std::string& folder, const std::string& stub, const std::string& out,
                 const std::vector<PackRecord>& records, const char* codepage) {
    PackagePlan plan;
    std::string error;
    ASSERT_TRUE(scan_folder(folder, &plan.entries, &error)) << error;
    // A null codepage leaves the entry names as the scan found them.
    if (codepage) ASSERT_TRUE(convert_entry_names(&plan.entries, codepage, &error)) << error;
    plan.records = records;
    plan.files_from_sources = true;
    pack_plan(plan, stub, out);
}

RunResult run_package(const std::string& package, const std::vector<std::string>& args, const std::string& cwd,
                      const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv;
    std::map<std::string, std::string> e = env;
    // The name's ending alone decides between Wine and a direct start. In both cases the caller's
    // variables win, and defaults only fill the gaps.
    if (package.size() > 4 && package.substr(package.size() - 4) == ".exe") {
        argv.push_back("wine");
        for (const auto& [k, v] : wine_env())
            if (!e.count(k)) e[k] = v;
    } else {
        for (const auto& [k, v] : linux_run_env(cwd))
            if (!e.count(k)) e[k] = v;
    }
    argv.push_back(package);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, e);
}

std::string error_log_text(const std::string& package) {
    std::string log = package;
    if (log.size() > 4 && log.substr(log.size() - 4) == ".exe")
        log = log.substr(0, log.size() - 4);
    log += "_TROV_error.log";
    std::vector<uint8_t> data = read_file(log);
    return std::string(data.begin(), data.end());
}

// Pins the calling thread to the processor it is running on. Children started afterwards inherit
// this, so they compete with the test for one processor until the destructor restores the saved
// set, which must happen on the same thread.
SharedProcessor::SharedProcessor() {
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

SharedProcessor::~SharedProcessor() { sched_setaffinity(0, sizeof saved, &saved); }

void run_at_idle_priority() {
    sched_param idle{};
    // SCHED_IDLE requires priority 0, which the empty braces give. Children inherit the policy,
    // and nothing here sets it back.
    sched_setscheduler(0, SCHED_IDLE, &idle);
}
