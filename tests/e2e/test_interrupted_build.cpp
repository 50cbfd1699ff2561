// trov-pack interrupted while it writes the package: neither the package nor its partial
// file may stay.  The partial file's name holds trov-pack's process number, so the test
// plants a pipe of that name before trov-pack starts: trov-pack's open of it returns when
// the test opens the other end, and as the test never reads, trov-pack is certainly in
// the middle of writing when the signal comes.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e_support.h"

namespace {

struct SignalCase {
    const char* name;
    int signal_number;
};

const SignalCase SIGNALS[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

TEST(InterruptedBuild, ASignalWhileThePackageIsWrittenLeavesNothing) {
    for (const SignalCase& s : SIGNALS) {
        SCOPED_TRACE(s.name);
        TempDir work;
        make_dirs(work / "in");
        make_dirs(work / "out");
        write_text(work / "in/a.txt", "some text");
        const std::string in = work / "in";
        const std::string out = work / "out/setup";
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            char byte;
            if (read(go[0], &byte, 1) != 1) _exit(126); // until the pipe is planted
            close(go[0]);
            execl(TROV_PACK, TROV_PACK, in.c_str(), "-o", out.c_str(), "-q", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        close(go[0]);
        const std::string partial = out + ".part" + std::to_string(pid);
        ASSERT_EQ(mkfifo(partial.c_str(), 0600), 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        const int reader = open(partial.c_str(), O_RDONLY); // returns once trov-pack has opened it
        ASSERT_GE(reader, 0);
        kill(pid, s.signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(reader);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), s.signal_number);
        const std::vector<std::string> left = entries_of(work / "out");
        EXPECT_TRUE(left.empty()) << "left behind: " << left[0];
    }
}

// An input that is not what the scan saw when it is read: a kernel attribute file says
// it holds 4096 bytes and gives a few, as a file cut short between scan and read would.
// The build must name the file and leave no package and no partial file.
TEST(InterruptedBuild, AnInputThatChangesWhileItIsReadLeavesNothing) {
    const char* changing = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(changing, &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no kernel attribute file here";
    // With the analysers the file is read twice (analysis, then the package), without once.
    for (bool optimize : {false, true}) {
        SCOPED_TRACE(optimize);
        TempDir work;
        make_dirs(work / "in");
        make_dirs(work / "out");
        write_text(work / "in/a.txt", "some text");
        ASSERT_EQ(symlink(changing, (work / "in/online").c_str()), 0);
        std::vector<std::string> args = {TROV_PACK, work / "in", "-o", work / "out/setup", "-q"};
        if (!optimize) args.push_back("--no-optimize");
        RunResult r = run_process(args, work.path, {});
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(work / "in/online"), std::string::npos) << "the message must name the file: " << r.output;
        EXPECT_NE(r.output.find("changed while the package was built"), std::string::npos) << r.output;
        const std::vector<std::string> left = entries_of(work / "out");
        EXPECT_TRUE(left.empty()) << "left behind: " << left[0];
    }
}

// An input that goes away, or stops giving bytes part way, while trov-pack works.  The
// test watches the files with inotify and trov-pack shares its processor at idle
// priority: when trov-pack opens or closes the watched file the test wakes and removes
// or cuts the input before trov-pack takes its next step.  With the analysers the input
// is read twice (analysis, then the package), without them once.
struct VanishCase {
    const char* name;
    bool optimize;
    const char* watched;  // the file whose open or close is the moment
    uint32_t event;
    bool remove;          // remove the input, else cut it to half its size
    const char* said;
};

// One build of a fresh folder with c's moment; the exit status (-1: trov-pack ended
// before the moment came) and what trov-pack said.
int build_with_a_vanishing_input(const VanishCase& c, const TempDir& work, std::string* said) {
    remove_tree(work / "in");
    remove_tree(work / "out");
    make_dirs(work / "in");
    make_dirs(work / "out");
    write_text(work / "in/a.txt", "some text");
    std::vector<uint8_t> noise(100000);
    uint32_t seed = 3;
    for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    write_file(work / "in/b.bin", noise);
    const std::string input = work / "in/b.bin";
    const int watch = inotify_init1(IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, (work / (std::string("in/") + c.watched)).c_str(), c.event) < 0) {
        ADD_FAILURE() << "no inotify watch";
        return -1;
    }
    std::vector<std::string> args = {TROV_PACK, work / "in", "-o", work / "out/setup", "-q", "--threads", "1"};
    if (!c.optimize) args.push_back("--no-optimize");
    const std::string output = work / "output";
    int status = 0;
    bool acted = false;
    pid_t pid;
    {
        SharedProcessor shared;
        pid = fork();
        if (pid == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            run_at_idle_priority();
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The waits in poll are trov-pack's only time on the processor.
        for (bool ended = pid < 0; !acted && !ended;) {
            struct pollfd p = {watch, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                const int done = c.remove ? unlink(input.c_str()) : truncate(input.c_str(), 50000);
                EXPECT_EQ(done, 0);
                acted = true;
            } else {
                ended = waitpid(pid, &status, WNOHANG) == pid;
            }
        }
    }
    close(watch);
    if (acted) waitpid(pid, &status, 0);
    const std::vector<uint8_t> text = read_file(output);
    *said = std::string(text.begin(), text.end());
    if (!acted) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InterruptedBuild, AnInputThatVanishesWhileItIsReadLeavesNothing) {
    const VanishCase cases[] = {
        {"removed before it is read", false, "a.txt", IN_CLOSE_NOWRITE, true, "went away while the package was built"},
        {"removed once the analysis has read it", true, "b.bin", IN_CLOSE_NOWRITE, true,
         "went away while the package was built"},
        {"cut short once it is open", false, "b.bin", IN_OPEN, false,
         "changed while the package was built (cut short: 50000 of 100000 bytes)"},
        {"cut short once it is open for analysis", true, "b.bin", IN_OPEN, false,
         "changed while the package was built (cut short: 50000 of 100000 bytes)"},
    };
    for (const VanishCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        std::string said;
        int status = 0;
        // Other programs on the shared processor may give trov-pack a moment between the
        // event and the test's step; a build that got its bytes before the change is
        // whole and right, and the case is tried again.
        for (int attempt = 0; attempt < 5; attempt++) {
            status = build_with_a_vanishing_input(c, work, &said);
            if (status != 0) break;
        }
        ASSERT_NE(status, -1) << "trov-pack ended before the moment came: " << said;
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find(work / "in/b.bin" + ": " + c.said), std::string::npos)
            << "the message must name the file and say why: " << said;
        const std::vector<std::string> left = entries_of(work / "out");
        EXPECT_TRUE(left.empty()) << "left behind: " << left[0];
    }
}

} // namespace
