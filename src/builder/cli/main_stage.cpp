// trov-stage: runs the bytes of one file through one reconstruction stage.
//
//   trov-stage TYPE [--record TAG[:INSTANCE]=@FILE]... INPUT OUTPUT
//
// INPUT becomes the input of a single stage of TYPE, the only content of a one-file
// package; the real stub extracts that package into a temporary folder and the rebuilt
// file is moved to OUTPUT.  The exit status and the error report are the stub's.  It is
// how a stage is tried, tested and fuzzed without building a folder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "builder/package/file_io.h"
#include "builder/package/package_writer.h"
#include "builder/cli/record_args.h"
#include "builder/engine/stream_layout.h"
#include "package/format.h"

namespace {

const char USAGE[] =
    "Usage: trov-stage TYPE [--record TAG[:INSTANCE]=@FILE]... [--stub FILE] INPUT OUTPUT\n"
    "Runs INPUT through one reconstruction stage of TYPE (a number, e.g. 8 for pass-through)\n"
    "and writes the rebuilt bytes to OUTPUT.  The stage's parameter records come from\n"
    "--record.  The exit status and the error report are the stub's.\n";

// The default status 2 is for wrong arguments; failures to read, write or create something pass 1.
// These statuses are the tool's own, given when it stops by itself rather than passing on the
// stub's.
[[noreturn]] void fail(const std::string& m, int status = 2) {
    fprintf(stderr, "trov-stage: %s\n", m.c_str());
    exit(status);
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> data;
    std::string error;
    if (!read_whole_file(path, &data, &error)) fail(error, 1);
    return data;
}

// Callback for nftw. A nonzero result stops the walk, so an entry that cannot be removed leaves
// the rest in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string self_dir() {
    // readlink writes no terminating zero, so one byte of the buffer is held back for it.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s = buf;
    return s.substr(0, s.rfind('/'));
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<PackRecord> records;
    // The stub is looked for beside the running program, whatever the current folder is, unless
    // --stub names another.
    std::string stub = self_dir() + "/trov-stub";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--record" && i + 1 < argc) {
            PackRecord r;
            std::string error;
            if (!parse_record_argument(argv[++i], &r, &error)) fail(error);
            records.push_back(std::move(r));
        } else if (a == "--stub" && i + 1 < argc) {
            stub = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            fail("unknown option " + a + " (trov-stage --help lists the options)");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) fail("needs TYPE, INPUT and OUTPUT (trov-stage --help)");
    char* end;
    unsigned long type = strtoul(positional[0].c_str(), &end, 0);
    // Base 0 lets TYPE be decimal, hex or octal: 0x10 is 16 and 010 is 8. The empty text needs its
    // own test because strtoul leaves *end at zero for it. The two refused types are segments the
    // layout below places itself.
    if (*end || positional[0].empty() || type == SEG_FILE_START || type == SEG_RESUME) fail(positional[0] + " is not a stage type");
    std::vector<uint8_t> input = slurp(positional[1]);
    // The entry's size field has 32 bits and receives the length plus one, so the largest accepted
    // input is 0xFFFFFFFE bytes.
    if (input.size() >= 0xFFFFFFFFu) fail(positional[1] + ": too large for one stage");

    // The order of these calls is the order of the stream: file start, stage, its input, resume.
    // The stream and the layout's own record are taken only after the last call.
    StreamLayout layout;
    layout.file_start();
    layout.stage(static_cast<uint32_t>(type));
    layout.bytes(input);
    layout.resume();
    PackagePlan plan;
    PackEntry e;
    e.name = "rebuilt";
    e.attributes = 0x20;
    e.size = static_cast<uint32_t>(input.size()) + 1; // the scheduler sets the real size
    // Seconds since 1970 become ticks of 100 nanoseconds, ten million to a second; the constant
    // moves the start of the count.
    e.time = 116444736000000000ull + static_cast<uint64_t>(time(nullptr)) * 10000000ull;
    plan.entries.push_back(e);
    plan.stream = layout.stream;
    plan.records = records;
    plan.records.push_back(layout.apos_record());

    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/trov-stage-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer with its terminator, not
    // the string's c_str().
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back(0);
    if (!mkdtemp(dir.data())) fail(std::string("cannot create a temporary folder: ") + strerror(errno), 1);
    const std::string work = dir.data();
    const std::string package = work + "/stage-package";
    std::vector<uint8_t> stub_bytes = slurp(stub);
    std::string error;
    if (!write_package(plan, stub_bytes, package, &error)) fail(error, 1);
    // The package is run as a program below, and execl needs the execute permission.
    chmod(package.c_str(), 0755);

    const std::string out_dir = work + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // Option and folder form a single argument, with no space between them.
        std::string folder = "/kvt_o" + out_dir;
        execl(package.c_str(), package.c_str(), "/s", folder.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from flushing output buffers it
        // shares with the parent by copy.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A stub killed by a signal gives 128 plus its number, as shells do: signal 11 becomes 139,
    // which tells a crash from an ordinary error status.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) {
        std::string rebuilt = out_dir + "/rebuilt";
        // rename cannot cross file systems, which is common when the temporary folder is on
        // another one, so the bytes are copied instead.
        if (rename(rebuilt.c_str(), positional[2].c_str()) != 0) {
            std::vector<uint8_t> data = slurp(rebuilt);
            FILE* f = fopen(positional[2].c_str(), "wb");
            if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) fail(positional[2] + ": cannot write", 1);
            fclose(f);
        }
    } else {
        // The log lies beside the package in the work folder, so it has to be shown before that
        // folder is deleted.
        std::vector<uint8_t> log = slurp(package + "_TROV_error.log");
        fwrite(log.data(), 1, log.size(), stderr);
    }
    // FTW_DEPTH visits a folder after its contents, when remove can delete it; FTW_PHYS keeps the
    // walk from following symbolic links out of the work folder.
    nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return code;
}
