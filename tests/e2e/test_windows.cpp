// The run's windows, end to end: the Windows stub under Wine driven by window_driver.exe
// (which finds windows by class, reads and sets controls, clicks and closes), and the
// Linux stub's terminal dialogue on a pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <future>
#include <random>
#include <set>

#include "package/format.h"
#include "platform/platform.h"
#include "support/e2e_support.h"

namespace {

// Control identifiers, as the driver names them.
std::string id(PlatControl c) { return std::to_string(PLAT_CONTROL_ID_BASE + c); }
// Kept as text because the same numbers go out as driver arguments and come back in the driver's
// output, where the tests look for pieces such as "text " + EDIT + "=".
const std::string EDIT = id(PLAT_CTL_EDIT), HEADING = id(PLAT_CTL_HEADING), PROMPT = id(PLAT_CTL_PROMPT);
const std::string CONTINUE = id(PLAT_CTL_CONTINUE), CANCEL = id(PLAT_CTL_CANCEL), BACK = id(PLAT_CTL_BACK);
const std::string AGREE = id(PLAT_CTL_AGREE), DISAGREE = id(PLAT_CTL_DISAGREE), TEXT = id(PLAT_CTL_TEXT);
const std::string PERCENT = id(PLAT_CTL_PERCENT);

// Window classes as the driver looks them up. The form that reports a failed folder has the same
// class as the normal destination form, so a test tells the two apart by their controls and
// prompts, not by class.
const char STARTUP[] = "ShowInitialClass", DESTINATION[] = "MainAskForDestinationClass";
const char INFORMATION[] = "ShowInfoClass", LICENCE[] = "ShowLicenseClass", PROGRESS[] = "MainClass";

// The Wine tests compare these with a line break added behind them, so the window's text must
// match to its last character. The terminal tests look for them anywhere in what is printed.
const char MSG2[] = "Extraction location";
const char MSG3[] = "Please choose the extraction location:";
const char MSG4[] = "Please review or change the extraction location:";
const char MSG18[] = "If you would like to try to correct this, click '>' below to continue.  Otherwise, click 'X' "
                     "to cancel.";

// A record without data: its presence in the package is the whole setting.
PackRecord flag(uint32_t tag) { return PackRecord{tag, 0, {}}; }
// The text's bytes and, unless told otherwise, a closing zero that counts as data: "out" becomes
// four bytes. Tests that need a text without its zero can build the PackRecord by hand.
PackRecord text_record(uint32_t tag, const std::string& s, bool with_zero = true) {
    PackRecord r{tag, 0, std::vector<uint8_t>(s.begin(), s.end())};
    if (with_zero) r.data.push_back(0);
    return r;
}
// Wine's drive Z: stands for the root folder, so a prefix is enough: "/tmp/a" becomes "Z:/tmp/a".
// Slashes stay as they are, and the path must be absolute.
std::string windows_path(const std::string& path) { return "Z:" + path; }

// A folder to pack: two small files.
void make_payload(const std::string& dir) {
    make_dirs(dir + "/sub");
    write_text(dir + "/a.txt", "first file\n");
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end. The 12 bytes are four control bytes, the 7 of " second" and the literal's own
    // closing zero.
    write_text(dir + "/sub/b.bin", std::string("\0\1\2\3 second", 12));
}

// Compares whole trees, so a surplus file in the target fails as a missing one does. It uses
// EXPECT, so a loop over cases goes on to the next one.
void expect_extracted(const std::string& payload, const std::string& where) {
    EXPECT_EQ(tree_differences(describe_tree(payload, false), describe_tree(where, false)), "") << where;
}

// --- Wine -----------------------------------------------------------------------------

std::string driver() { return std::string(TROV_WIN32_DIR) + "/window_driver.exe"; }

// One driver process works through the commands in order and prints a line for what it reads or
// does. A command that fails, such as a click on a disabled button, shows as status 1 with an
// "error:" line, which some tests expect.
RunResult drive(const std::string& cwd, const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"wine", driver()};
    argv.insert(argv.end(), commands.begin(), commands.end());
    RunResult r = run_process(argv, cwd, wine_env(), 120);
    // A Windows program's text-mode output ends its lines with CR LF.
    std::erase(r.output, '\r');
    return r;
}

// The package runs on a thread of the test while the driver works its windows.
std::future<RunResult> start_package(const std::string& package, const std::vector<std::string>& args,
                                     const std::string& cwd) {
    // The lambda copies its arguments, so the thread does not depend on the caller's strings. A
    // future from std::async waits in its destructor: a test that leaves early through an ASSERT
    // still waits there for the package to end, before the fixture removes the work folder.
    return std::async(std::launch::async, [=] { return run_package(package, args, cwd); });
}

// Starts the driver first and waits until it runs, for windows that may come and go
// before a driver started after the package would look.
std::future<RunResult> start_driver_first(const std::string& cwd, std::vector<std::string> commands) {
    // The driver is told to make this file as its first command, before it looks for a window. Use
    // one call for each folder: a file left by an earlier call would end the wait below at once.
    const std::string ready = cwd + "/driver.ready";
    commands.insert(commands.begin(), {"ready", windows_path(ready)});
    auto f = std::async(std::launch::async, [=] { return drive(cwd, commands); });
    // Waits at most 1200 times 50 ms, which is 60 seconds. After that the future is returned all
    // the same, and the driver's own result has to tell what went wrong.
    for (int i = 0; i < 1200 && !exists(ready); i++) usleep(50 * 1000);
    return f;
}

// The run's scratch folders ("kvt" and a process number) in the Wine prefix's temporary path.
std::set<std::string> work_folders() {
    // Tests take this set before and after a run and compare the two whole, so folders that lay
    // there already do no harm. Another package running in the same prefix meanwhile would upset
    // the comparison.
    std::set<std::string> found;
    std::string users = wine_env()["WINEPREFIX"] + "/drive_c/users";
    DIR* d = opendir(users.c_str());
    if (!d) return found;
    // Every user's folder is tried, since the user name under Wine is not fixed here. Entries
    // without a Temp folder drop out when opendir fails.
    while (dirent* u = readdir(d)) {
        std::string temp = users + "/" + u->d_name + "/Temp";
        if (DIR* t = opendir(temp.c_str())) {
            while (dirent* e = readdir(t))
                if (!strncmp(e->d_name, "kvt", 3)) found.insert(temp + "/" + e->d_name);
            closedir(t);
        }
    }
    closedir(d);
    return found;
}

// GoogleTest makes a new fixture object for each test, so tests share no work folder, but the
// cases of a loop within one test do and must clear it themselves.
class WineWindows : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the payload is made
    // only where it will be used.
    void SetUp() override {
        if (!wine_available() || !exists(driver())) GTEST_SKIP() << "no Windows build or no wine";
        make_payload(payload);
    }
    // Packs the payload as it is at the moment of the call, so a test adds its extra files first.
    // The package has the same path each time: in a loop, the earlier run must have ended before
    // the next call replaces it. An empty folder adds no TAG_DIR0 record.
    std::string pack(const std::vector<PackRecord>& records, const std::string& folder = "") {
        std::vector<PackRecord> all = records;
        if (!folder.empty()) all.push_back(text_record(TAG_DIR0, folder));
        const std::string pkg = work / "setup.exe";
        pack_folder(payload, win32_stub(), pkg, all);
        return pkg;
    }
    // Must stay declared before payload, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    TempDir work;
    std::string payload = work / "payload";
};


TEST_F(WineWindows, StartupWindowComesFirstAndGoesBeforeTheQuestions) {
    // Large enough that checking it takes a moment: the window lives only that long.
    std::mt19937 random(7);
    // 6 << 20 is 6,291,456 bytes. Random bytes hardly compress, so the package stays about that
    // large, and the fixed seed gives the same bytes in each run.
    std::vector<uint8_t> noise(6 << 20);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    write_file(payload + "/noise.bin", noise);
    const std::string pkg = pack({flag(TAG_ADES)}, "out");
    auto watcher = start_driver_first(work.path, {"wait", STARTUP, "60", "gone", STARTUP, "60"});
    auto run = start_package(pkg, {}, work.path);
    // Returns once the first driver has seen the window both come and go. The package meanwhile
    // waits at its destination question, so the second driver can start late without missing
    // anything.
    RunResult seen = watcher.get();
    EXPECT_EQ(seen.status, 0) << seen.output;
    // The destination question comes only after the start-up window has gone.
    RunResult asked = drive(work.path, {"wait", DESTINATION, "60", "gone", STARTUP, "0", "click", DESTINATION, CANCEL});
    EXPECT_EQ(asked.status, 0) << asked.output;
    EXPECT_EQ(run.get().status, 0);
}

TEST_F(WineWindows, DestinationWindowTakesTheFolderTyped) {
    struct Case {
        const char* name;
        std::string typed;     // the edit's text when accepted
        std::string lands_in;  // where the files must be
        bool exact;            // ODES: the folder as it is, not a fresh name
    };
    // The first case names two folder levels that do not exist yet and mixes both kinds of slash.
    // The other two land in a folder that is already there, so they need ODES; without it the run
    // would pick a fresh name beside it.
    const Case cases[] = {
        {"typed folder", windows_path(work / "typed\\deeper"), work / "typed/deeper", false},
        {"a dot is the current folder", ".", work / "cwd", true},
        {"empty is the current folder", "", work / "cwd", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the case before extracted must go, or a folder that should be new would already
        // exist and its old files would count as extracted.
        remove_tree(work / "typed");
        remove_tree(work / "cwd");
        make_dirs(work / "cwd");
        std::vector<PackRecord> records = {flag(TAG_ADES)};
        if (c.exact) records.push_back(flag(TAG_ODES));
        const std::string pkg = pack(records, "out");
        // The run's current folder is apart from the package, which lies in work. Files may land
        // directly in cwd, and the comparison of whole trees would otherwise find setup.exe among
        // them.
        auto run = start_package(pkg, {}, work / "cwd");
        // The texts are read before "set" replaces the default in the edit. The final "gone" shows
        // that the answer was taken and the window closed.
        RunResult d = drive(work.path, {"wait", DESTINATION, "60", "text", DESTINATION, HEADING, "text", DESTINATION,
                                        PROMPT, "text", DESTINATION, EDIT, "set", DESTINATION, EDIT, c.typed,
                                        "click", DESTINATION, CONTINUE, "gone", DESTINATION, "60"});
        ASSERT_EQ(d.status, 0) << d.output;
        EXPECT_NE(d.output.find("text " + HEADING + "=" + MSG2 + "\n"), std::string::npos) << d.output;
        EXPECT_NE(d.output.find("text " + PROMPT + "=" + MSG3 + "\n"), std::string::npos) << d.output;
        // The default is shown absolute, with "/" between the parts.
        EXPECT_NE(d.output.find("text " + EDIT + "=" + windows_path(work / "cwd/out") + "\n"), std::string::npos)
            << d.output;
        RunResult r = run.get();
        ASSERT_EQ(r.status, 0) << r.output;
        expect_extracted(payload, c.lands_in);
        // The default that was offered and then replaced must not have been made as well.
        EXPECT_FALSE(exists(work / "cwd/out"));
    }
}

// The last part of the path alone has 260 characters, so with "Z:" and the work folder in front it
// exceeds the classic Windows limit of 260 however short the temporary path is.
TEST_F(WineWindows, OverlongFolderIsRefusedNotCut) {
    const std::string pkg = pack({flag(TAG_ADES)}, "out");
    const std::string overlong = windows_path(work / std::string(260, 'x'));
    auto run = start_package(pkg, {}, work.path);
    // The pause after the first click gives the window time to close if the text were wrongly
    // accepted; the "wait" and "text" that follow would then fail. The second answer lets the run
    // finish.
    RunResult d = drive(work.path, {"wait", DESTINATION, "60", "set", DESTINATION, EDIT, overlong, "click", DESTINATION,
                                    CONTINUE, "sleep", "300", "wait", DESTINATION, "5", "text", DESTINATION, EDIT, "set",
                                    DESTINATION, EDIT, windows_path(work / "short"), "click", DESTINATION, CONTINUE});
    ASSERT_EQ(d.status, 0) << d.output;
    // Still asking, with the text as it was typed.
    EXPECT_NE(d.output.find("text " + EDIT + "=" + overlong + "\n"), std::string::npos) << d.output;
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.output;
    expect_extracted(payload, work / "short");
}

TEST_F(WineWindows, FailedFolderShowsTheReasonThenAsksAgainWithMessage4) {
    // A folder below a file cannot be made.  With ADEE the first attempt runs unasked.
    write_text(work / "blocker", "a file\n");
    const std::string pkg = pack({flag(TAG_ADEE)}, "blocker\\sub");
    auto run = start_package(pkg, {}, work.path);
    // This driver is meant to fail: its last command asks for the edit, which the error form
    // lacks. The window belongs to the package's run and outlives the driver, so a second driver
    // can carry on with it.
    RunResult d = drive(work.path, {"wait", DESTINATION, "60", "text", DESTINATION, HEADING, "text", DESTINATION,
                                    PROMPT, "enabled", DESTINATION, EDIT});
    ASSERT_EQ(d.status, 1) << d.output; // the error form has no edit
    EXPECT_NE(d.output.find("error: no control " + EDIT), std::string::npos) << d.output;
    EXPECT_EQ(d.output.find("text " + HEADING + "=" + MSG2), std::string::npos) << d.output;
    EXPECT_NE(d.output.find("text " + PROMPT + "=" + MSG18 + "\n"), std::string::npos) << d.output;
    // Now the rest, on the normal form.
    RunResult n = drive(work.path, {"click", DESTINATION, CONTINUE, "sleep", "300", "wait", DESTINATION, "60", "text",
                                    DESTINATION, PROMPT, "text", DESTINATION, EDIT, "set", DESTINATION, EDIT,
                                    windows_path(work / "good"), "click", DESTINATION, CONTINUE});
    ASSERT_EQ(n.status, 0) << n.output;
    EXPECT_NE(n.output.find("text " + PROMPT + "=" + MSG4 + "\n"), std::string::npos) << n.output;
    // The edit offers the folder that failed, now absolute and with "/" although the package gave
    // it as "blocker\sub".
    EXPECT_NE(n.output.find("text " + EDIT + "=" + windows_path(work / "blocker/sub") + "\n"), std::string::npos)
        << n.output;
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.output;
    expect_extracted(payload, work / "good");
}

TEST_F(WineWindows, CancelAndCloseEndTheRunWithNothingLeft) {
    for (const char* how : {"cancel button", "close command"}) {
        SCOPED_TRACE(how);
        const std::string pkg = pack({flag(TAG_ADES)}, "out");
        auto before = work_folders();
        auto run = start_package(pkg, {}, work.path);
        // Both ways out differ only in the last command, and everything checked after it must come
        // out the same.
        std::vector<std::string> end = std::string(how) == "close command"
                                           ? std::vector<std::string>{"close", DESTINATION}
                                           : std::vector<std::string>{"click", DESTINATION, CANCEL};
        std::vector<std::string> commands = {"wait", DESTINATION, "60"};
        commands.insert(commands.end(), end.begin(), end.end());
        RunResult d = drive(work.path, commands);
        EXPECT_EQ(d.status, 0) << d.output;
        RunResult r = run.get();
        // A cancel by the user counts as a normal end: status 0 and no error log. "out_" is
        // checked too, because it is the kind of fresh name a run takes when the folder exists.
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(exists(work / "out"));
        EXPECT_FALSE(exists(work / "out_"));
        EXPECT_FALSE(exists(work / "setup_TROV_error.log"));
        EXPECT_EQ(work_folders(), before);
    }
}

TEST_F(WineWindows, LicenceGateAndBackToTheInformation) {
    const std::string pkg =
        pack({text_record(TAG_INFO, "{\\rtf1\\ansi Read {\\b this} first.}"), text_record(TAG_LCNS, "The terms.")}, "out");
    auto run = start_package(pkg, {}, work.path);
    RunResult a = drive(work.path, {"wait", INFORMATION, "60", "title", INFORMATION, "text", INFORMATION, TEXT,
                                    "enabled", INFORMATION, BACK, "click", INFORMATION, CONTINUE,
                                    // the licence opens disagreeing, continue disabled
                                    "wait", LICENCE, "60", "text", LICENCE, TEXT, "checked", LICENCE, DISAGREE,
                                    "enabled", LICENCE, CONTINUE, "enabled", LICENCE, BACK,
                                    // agree enables continue, disagree disables it again
                                    "click", LICENCE, AGREE, "checked", LICENCE, AGREE, "checked", LICENCE, DISAGREE,
                                    "enabled", LICENCE, CONTINUE, "click", LICENCE, DISAGREE, "enabled", LICENCE,
                                    CONTINUE, "click", LICENCE, BACK,
                                    // back shows the information again, its text kept
                                    "wait", INFORMATION, "60", "text", INFORMATION, TEXT, "click", INFORMATION,
                                    CONTINUE, "wait", LICENCE, "60", "click", LICENCE, CONTINUE});
    // The last click is refused: continue is disabled until the user agrees.
    ASSERT_EQ(a.status, 1) << a.output;
    // One unbroken piece of the driver's output, so a missing line, a surplus one or another order
    // fails. Back is 0 on the information, which comes first, and 1 on the licence, which has the
    // information before it. The RTF text comes back without its control words.
    const std::string want = std::string("title=Information - out\n") + // the folder as the package gave it
                             "text " + TEXT + "=Read this first.\n" + "enabled " + BACK + "=0\n" + "clicked " +
                             CONTINUE + "\n" + "shown " + LICENCE + "\n" + "text " + TEXT + "=The terms.\n" +
                             "checked " + DISAGREE + "=1\n" + "enabled " + CONTINUE + "=0\n" + "enabled " + BACK +
                             "=1\n" + "clicked " + AGREE + "\n" + "checked " + AGREE + "=1\n" + "checked " + DISAGREE +
                             "=0\n" + "enabled " + CONTINUE + "=1\n" + "clicked " + DISAGREE + "\n" + "enabled " +
                             CONTINUE + "=0\n" + "clicked " + BACK + "\n" + "shown " + INFORMATION + "\n" + "text " +
                             TEXT + "=Read this first.\n";
    EXPECT_NE(a.output.find(want), std::string::npos) << a.output;
    EXPECT_NE(a.output.find("error: disabled " + CONTINUE), std::string::npos) << a.output;
    EXPECT_FALSE(exists(work / "out/a.txt")); // nothing is decoded before the licence is accepted
    // The refused click left the licence window open with the run still waiting, so a new driver
    // can agree and go on.
    RunResult b = drive(work.path, {"click", LICENCE, AGREE, "click", LICENCE, CONTINUE});
    ASSERT_EQ(b.status, 0) << b.output;
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.output;
    expect_extracted(payload, work / "out");
}

TEST_F(WineWindows, LicenceAloneAndItsTextForms) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        std::string shown;
    };
    // In the first case the mark FF FE is followed by three units, 'O', 'K' and E9, and a lone '!'
    // that makes no full unit and is dropped. In the second the unit 'B' lies behind the zero and
    // must not show.
    const Case cases[] = {
        // UTF-16 with its mark, converted; an odd last byte and no terminator: the record
        // bounds the text.
        {"UTF-16, odd length, no zero", {0xFF, 0xFE, 'O', 0, 'K', 0, 0xE9, 0, '!'}, "OK\xE9"},
        {"UTF-16 to its first zero", {0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0}, "A"},
        {"ANSI without a zero", {'t', 'e', 'r', 'm', 's'}, "terms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(work / "out");
        // The record is built directly, because text_record would add the closing zero that these
        // cases do without.
        const std::string pkg = pack({PackRecord{TAG_LCNS, 0, c.record}}, "out");
        auto run = start_package(pkg, {}, work.path);
        RunResult d = drive(work.path, {"wait", LICENCE, "60", "text", LICENCE, TEXT, "enabled", LICENCE, BACK, "click",
                                        LICENCE, AGREE, "click", LICENCE, CONTINUE});
        ASSERT_EQ(d.status, 0) << d.output;
        // Wine's rich edit control hands its text back in the ANSI code page (1252 here).
        EXPECT_NE(d.output.find("text " + TEXT + "=" + c.shown + "\n"), std::string::npos) << d.output;
        // No information window comes before the licence here, so there is nothing to go back to.
        EXPECT_NE(d.output.find("enabled " + BACK + "=0\n"), std::string::npos) << d.output;
        RunResult r = run.get();
        ASSERT_EQ(r.status, 0) << r.output;
        expect_extracted(payload, work / "out");
    }
}

TEST_F(WineWindows, TextWindowsShowEvenInQuietMode) {
    const std::string pkg = pack({text_record(TAG_INFO, "info")}, "out");
    auto run = start_package(pkg, {"/s"}, work.path);
    // If "/s" kept the window away, the "wait" would run out and the driver would report a
    // failure.
    RunResult d = drive(work.path, {"wait", INFORMATION, "60", "click", INFORMATION, CONTINUE});
    ASSERT_EQ(d.status, 0) << d.output;
    RunResult r = run.get();
    ASSERT_EQ(r.status, 0) << r.output;
    expect_extracted(payload, work / "out");
}

TEST_F(WineWindows, ClosingTheProgressWindowEndsWith7000AndRemovesWhatTheRunMade) {
    // Many small files: writing them takes Wine a few seconds.
    make_dirs(payload + "/many");
    for (int i = 0; i < 3000; i++) write_text(payload + "/many/f" + std::to_string(i), std::to_string(i));
    const std::string pkg = pack({}, "out");
    auto before = work_folders();
    auto run = start_package(pkg, {}, work.path);
    // This driver stops once the window is up, so that the work folders can be counted while the
    // run is under way; the next one closes the window. The files must keep the run busy across
    // both.
    RunResult d = drive(work.path, {"wait", PROGRESS, "120", "text", PROGRESS, PERCENT});
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_NE(d.output.find("text " + PERCENT + "="), std::string::npos) << d.output;
    EXPECT_GT(work_folders().size(), before.size()); // the run has its work folder now
    d = drive(work.path, {"close", PROGRESS});
    ASSERT_EQ(d.status, 0) << d.output;
    RunResult r = run.get();
    // A Linux exit status keeps only the low eight bits: 7000 is 27 * 256 + 88, so 88 arrives
    // here.
    EXPECT_EQ(r.status, 7000 & 0xFF) << r.output;
    EXPECT_EQ(work_folders(), before);
    EXPECT_FALSE(exists(work / "out")) << "the files written so far are left behind";
    EXPECT_FALSE(exists(work / "setup_TROV_error.log")); // a cancel is no failure
}

TEST_F(WineWindows, TinyPackageFinishesWithItsProgressWindow) {
    // Its total lies far below the bar's width in pixels.
    const std::string pkg = pack({}, "out");
    // The two files hold 11 + 12 = 23 bytes. No driver takes part: the run must open its window,
    // finish and close it by itself.
    RunResult r = run_package(pkg, {}, work.path);
    ASSERT_EQ(r.status, 0) << r.output;
    expect_extracted(payload, work / "out");
}

// --- Linux terminal -------------------------------------------------------------------

// Runs argv on a pseudo-terminal (standard input, output and error), typing input at once
// (the terminal keeps it until it is read); returns the exit status and all it printed.
RunResult run_on_terminal(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input) {
    RunResult result;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr); // a terminal as a shell gets it

    if (pid < 0) return result;
    if (pid == 0) {
        // Status 126 means the folder could not be entered and 127 that the program could not be
        // started, as shells report it. _exit ends the child without running the test program's
        // exit handlers or flushing its copied buffers.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Set after the fork, so the test's own environment stays unchanged.
        for (const auto& [k, v] : linux_run_env(cwd)) setenv(k.c_str(), v.c_str(), 1);
        // The pointers refer to argv's strings, which stay alive until execv replaces the process.
        // The list must end with a null pointer, and argv[0] must be a path, since execv does not
        // search PATH.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (!input.empty() && write(master, input.data(), input.size()) < 0) result.output = "(input not written)";
    time_t deadline = time(nullptr) + 60;
    char buf[4096];
    int status = 0;
    bool reaped = false;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        // Checked on every pass, so a program that prints without end is stopped too. The kill
        // leaves reaped false, and the waitpid after the loop collects the process.
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        // With no output for 200 ms, look whether the program has ended; this ends the loop even
        // if something else still holds the terminal open.
        if (poll(&p, 1, 200) <= 0) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            continue;
        }
        ssize_t n = read(master, buf, sizeof buf);
        // On Linux, reading the master side fails with EIO once the last user of the terminal has
        // closed it, so a negative result is the usual end here.
        if (n <= 0) break; // the terminal closes when the program ends
        result.output.append(buf, static_cast<size_t>(n));
    }
    // A process can be collected only once, so this is left out when the loop has done it.
    if (!reaped) waitpid(pid, &status, 0);
    close(master);
    // -2 stands for an end by a signal, the kill at the deadline included, and cannot be mistaken
    // for an exit status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return result;
}

class TerminalDialogue : public ::testing::Test {
protected:
    void SetUp() override { make_payload(payload); }
    // Unlike the Wine fixture's pack, this one always names "out" as the folder, so cases differ
    // only in their other records.
    std::string pack(const std::vector<PackRecord>& records) {
        std::vector<PackRecord> all = records;
        all.push_back(text_record(TAG_DIR0, "out"));
        const std::string pkg = work / "setup";
        pack_folder(payload, linux_stub(), pkg, all);
        return pkg;
    }
    TempDir work;
    std::string payload = work / "payload";
};

TEST_F(TerminalDialogue, QuestionsOnTheTerminal) {
    const PackRecord info = text_record(TAG_INFO, "Welcome to the package.");
    const PackRecord licence = text_record(TAG_LCNS, "You may use it.");
    struct Case {
        const char* name;
        std::vector<PackRecord> records;
        std::string typed;
        std::string lands_in;                // "" when nothing may be extracted
        std::vector<std::string> said;       // what the terminal shows, in this order
    };
    const std::string out = work / "out";
    // Each line typed answers one question; the information alone asks none. "\x04" is Ctrl+D,
    // which ends the input. After the 300 letters, the second line break is the empty answer to
    // the repeated question and keeps the default. In the "b" case, "b" goes back and "YES"
    // accepts the licence when it returns. In work / "mine" + "\n" the slash binds first, so the
    // line break follows the whole path.
    const Case cases[] = {
        {"empty answer keeps the folder shown", {flag(TAG_ADES)}, "\n", out, {MSG2, MSG3, "[" + out + "]"}},
        {"a typed folder", {flag(TAG_ADES)}, work / "mine" + "\n", work / "mine", {MSG3}},
        {"end of input cancels", {flag(TAG_ADES)}, "\x04", "", {MSG3}},
        {"an over-long folder is asked again", {flag(TAG_ADES)}, "/" + std::string(300, 'x') + "\n\n", out,
         {MSG3, "too long", MSG3}},
        {"information, then the licence accepted", {info, licence}, "y\n", out,
         {"Information - out", "Welcome to the package.", "License Agreement - out", "You may use it.",
          "I agree to the terms of the license.", "[y/N/b]"}},
        {"the licence declined by default", {licence}, "\n", "", {"You may use it.", "[y/N]"}},
        {"back shows the information again", {info, licence}, "b\nYES\n", out,
         {"Welcome to the package.", "You may use it.", "Welcome to the package.", "You may use it."}},
        {"no questions: the progress line only", {}, "", out, {"100.0 %"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(out);
        remove_tree(work / "mine");
        RunResult r = run_on_terminal({pack(c.records)}, work.path, c.typed);
        EXPECT_EQ(r.status, 0) << r.output;
        // The search goes on behind the last match, so a text listed twice must be printed twice:
        // MSG3, "too long", MSG3 passes only if the question is asked again.
        size_t at = 0;
        for (const std::string& s : c.said) {
            size_t found = r.output.find(s, at);
            EXPECT_NE(found, std::string::npos) << "missing \"" << s << "\" in:\n" << r.output;
            if (found != std::string::npos) at = found + s.size();
        }
        // Declining and cancelling also end with status 0, so the absence of the folder is what
        // tells them from a finished run.
        if (c.lands_in.empty()) {
            EXPECT_FALSE(exists(out));
        } else {
            expect_extracted(payload, c.lands_in);
        }
    }
}

TEST_F(TerminalDialogue, WithoutATerminalAQuestionCancelsAndTheRestIsQuiet) {
    struct Case {
        const char* name;
        std::vector<PackRecord> records;
        std::vector<std::string> args;
        bool cancelled;
    };
    // "/s" leaves out the folder question, and the run goes on to the package's default, but it
    // does not stand in for agreement to a licence: that case is cancelled with or without it.
    const Case cases[] = {
        {"destination question", {flag(TAG_ADES)}, {}, true},
        {"licence", {text_record(TAG_LCNS, "terms")}, {}, true},
        {"licence, even quiet", {text_record(TAG_LCNS, "terms")}, {"/s"}, true},
        {"quiet mode asks for no folder", {flag(TAG_ADES)}, {"/s"}, false},
        {"information needs no answer", {text_record(TAG_INFO, "just so you know")}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(work / "out");
        RunResult r = run_package(pack(c.records), c.args, work.path); // standard input: /dev/null
        // A question that nobody can answer counts as a cancel, not as a failure, so all cases end
        // with 0; the message and the missing folder show the difference.
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find('%'), std::string::npos) << r.output; // no progress line off a terminal
        if (c.cancelled) {
            EXPECT_NE(r.output.find("standard input is not a terminal"), std::string::npos) << r.output;
            EXPECT_FALSE(exists(work / "out"));
        } else {
            expect_extracted(payload, work / "out");
        }
    }
}

} // namespace
