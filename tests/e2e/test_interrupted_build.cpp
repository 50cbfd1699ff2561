// trov-pack interrupted while it writes the package: neither the package nor its partial
// file may stay.  The partial file's name holds trov-pack's process number, so the test
// plants a pipe of that name before trov-pack starts: trov-pack's open of it returns when
// the test opens the other end, and as the test never reads, trov-pack is certainly in
// the middle of writing when the signal comes.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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

} // namespace
