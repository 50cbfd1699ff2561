// A temporary folder that other users share: what they may have made there before a run
// (a folder of the extraction folder's name, a link, a lock file) is never taken as the
// user's own.  On Linux, and with the Windows stub under Wine, whose temporary path the
// test sets.  The cases of another user's folder need root, to make one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "package/format.h"
#include "support/e2e_support.h"
#include "support/stub_target.h"

namespace {

constexpr uid_t SOMEBODY_ELSE = 65534; // nobody

PackRecord text(uint32_t tag, const std::string& s) {
    PackRecord r{tag, 0, std::vector<uint8_t>(s.begin(), s.end())};
    r.data.push_back(0);
    return r;
}
PackRecord flag(uint32_t tag) { return PackRecord{tag, 0, {}}; }

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs fn in a child process as another user; the child keeps what it made (a held
// lock) until the returned object goes.
class AsSomebodyElse {
public:
    template <class Fn>
    explicit AsSomebodyElse(Fn fn) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            if (setgid(SOMEBODY_ELSE) != 0 || setuid(SOMEBODY_ELSE) != 0) _exit(2);
            const char ok = fn() ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(3);
            char byte;
            (void)!read(done[0], &byte, 1); // until the test lets go
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        release_ = done[1];
        char ok = 0;
        ok_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~AsSomebodyElse() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

class SharedTemp : public StubTest<Target> {
protected:
    void SetUp() override {
        StubTest::SetUp();
        if (IsSkipped()) return;
        // Another user must reach the shared folder, as /tmp lets everybody.
        chmod(work_.path.c_str(), 0755);
        make_dirs(shared_);
        chmod(shared_.c_str(), 01777);
        make_dirs(src_ + "/sub");
        write_text(src_ + "/setup.txt", "the package's file\n");
        write_text(src_ + "/sub/b.txt", "another\n");
    }
    // A package whose folder is FOLDER below the temporary folder.
    std::string package(const std::string& folder, bool exact) {
        const std::string pkg = work_ / package_name(target());
        remove_tree(pkg);
        std::vector<PackRecord> records = {text(TAG_DIR0, std::string("%TEMPDIR%") + (windows(target()) ? "\\" : "/") + folder)};
        if (exact) records.push_back(flag(TAG_ODES));
        pack_folder(src_, stub_for(target()), pkg, records);
        return pkg;
    }
    RunResult run(const std::string& pkg, std::map<std::string, std::string> env = {}) {
        if (windows(target())) return run_process(wine_run_with_temp(pkg, {}, shared_), work_.path, wine_env());
        env.emplace("TMPDIR", shared_);
        return run_package(pkg, {}, work_.path, env);
    }
    // The folder as the message names it.
    std::string named(const std::string& path) const { return windows(target()) ? wine_path(path) : path; }
    bool root() const { return geteuid() == 0; }

    TempDir work_;
    const std::string shared_ = work_ / "shared";
    const std::string src_ = work_ / "src";
};

// What may lie at the extraction folder's name (or on the way to it) in the shared
// folder when the package extracts into the folder as it is (ODES): only a real folder
// of the user's own that nobody else may write to is used.  Anything else ends the run
// with error 5 naming the folder, and nothing is written into it.
TEST_P(SharedTemp, AnExistingFolderIsUsedOnlyWhenItIsTheUsersOwn) {
    struct Case {
        const char* name;
        const char* folder;  // the package's folder below the temporary folder
        const char* refused; // the folder the message names; null: the run uses it
        bool other_user;     // needs root to set up
        bool on_wine;        // Wine shows it (a Linux link or mode it maps)
        std::function<void(const std::string& shared)> plant;
    };
    const std::string mine = work_ / "mine"; // a private folder of the user's, outside
    const Case cases[] = {
        {"the user's own folder", "name", nullptr, false, true,
         [](const std::string& s) { mkdir((s + "/name").c_str(), 0755); }},
        {"another user's folder", "name", "name", true, true,
         [](const std::string& s) {
             mkdir((s + "/name").c_str(), 0755);
             (void)!chown((s + "/name").c_str(), SOMEBODY_ELSE, SOMEBODY_ELSE);
         }},
        {"a folder everybody may write to", "name", "name", false, true,
         [](const std::string& s) {
             mkdir((s + "/name").c_str(), 0755);
             chmod((s + "/name").c_str(), 0777);
         }},
        {"a folder its group may write to", "name", "name", false, false,
         [](const std::string& s) {
             mkdir((s + "/name").c_str(), 0755);
             chmod((s + "/name").c_str(), 0775);
         }},
        {"a link to a folder of the user's own", "name", "name", false, true,
         [mine](const std::string& s) { (void)!symlink(mine.c_str(), (s + "/name").c_str()); }},
        {"another user's link to a folder of the user's own", "name", "name", true, true,
         [mine](const std::string& s) {
             (void)!symlink(mine.c_str(), (s + "/name").c_str());
             (void)!lchown((s + "/name").c_str(), SOMEBODY_ELSE, SOMEBODY_ELSE);
         }},
        {"another user's folder on the way", "theirs/name", "theirs", true, true,
         [](const std::string& s) {
             mkdir((s + "/theirs").c_str(), 0777);
             chmod((s + "/theirs").c_str(), 0777);
             (void)!chown((s + "/theirs").c_str(), SOMEBODY_ELSE, SOMEBODY_ELSE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && !root()) continue;
        if (windows(target()) && !c.on_wine) continue;
        remove_tree(shared_);
        make_dirs(shared_);
        chmod(shared_.c_str(), 01777);
        remove_tree(mine);
        mkdir(mine.c_str(), 0700);
        c.plant(shared_);
        const std::string pkg = package(windows(target()) ? std::string(c.folder) == "name" ? "name" : "theirs\\name" : c.folder, true);
        RunResult r = run(pkg);
        const std::string out = shared_ + "/" + c.folder;
        if (!c.refused) {
            ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
            EXPECT_EQ(tree_differences(describe_tree(src_, false), describe_tree(out, false)), "");
            continue;
        }
        const std::string refused = shared_ + "/" + c.refused;
        EXPECT_EQ(r.status, 5) << r.output;
        EXPECT_NE(error_log_text(pkg).find("File: " + named(refused)), std::string::npos) << error_log_text(pkg);
        // Nothing went into it, nor into what a link leads to.
        EXPECT_TRUE(entries_of(refused).empty()) << entries_of(refused)[0];
        EXPECT_TRUE(entries_of(mine).empty()) << entries_of(mine)[0];
    }
}

// Without ODES a folder that is there is passed over for a fresh name, and the folder
// the run makes is the user's alone: nobody else may enter it.  So are the folders it
// makes on the way.  Elsewhere folders are made as before.
TEST_P(SharedTemp, AFolderTheRunMakesIsTheUsersAlone) {
    if (root()) {
        mkdir((shared_ + "/name").c_str(), 0755);
        ASSERT_EQ(chown((shared_ + "/name").c_str(), SOMEBODY_ELSE, SOMEBODY_ELSE), 0);
    } else {
        ASSERT_EQ(symlink(work_.path.c_str(), (shared_ + "/name").c_str()), 0);
    }
    struct Made {
        const char* folder; // the package's
        const char* lands;  // where the files go
        std::vector<std::string> made;
    };
    const Made runs[] = {{"name", "name_", {"name_"}}, {"new/deeper", "new/deeper", {"new", "new/deeper"}}};
    for (const Made& m : runs) {
        SCOPED_TRACE(m.folder);
        std::string folder = m.folder;
        if (windows(target())) std::replace(folder.begin(), folder.end(), '/', '\\');
        const std::string pkg = package(folder, false);
        RunResult r = run(pkg);
        ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
        EXPECT_EQ(tree_differences(describe_tree(src_, false), describe_tree(shared_ + "/" + m.lands, false)), "");
        for (const std::string& made : m.made) {
            SCOPED_TRACE(made);
            const mode_t mode = mode_of(shared_ + "/" + made);
            // Under Wine the folder's access list becomes its Linux mode: the user's entry
            // gives the owner's bits, and Wine lets the group read as well.
            if (windows(target())) EXPECT_EQ(mode & 07, 0u) << std::oct << mode;
            else EXPECT_EQ(mode & 07777, 0700u) << std::oct << mode;
        }
    }
    EXPECT_TRUE(entries_of(shared_ + "/name").empty());
    // Outside the temporary folder nothing changed: the umask decides.
    const std::string elsewhere = work_ / ("elsewhere" + std::string(windows(target()) ? ".exe" : ""));
    pack_folder(src_, stub_for(target()), elsewhere, {text(TAG_DIR0, "out")});
    RunResult r = run(elsewhere);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(mode_of(work_ / "out") & 077, 055u) << std::oct << mode_of(work_ / "out");
}

// The CD-ROM move puts the folder below the temporary folder under the package's name; a
// folder another user made of that name is not used with ODES.  Linux knows no CD-ROM
// drives: the test setting names a folder that counts as one.
TEST(SharedTempMove, TheCdRomMoveUsesOnlyAFolderOfTheUsersOwn) {
    TempDir work;
    chmod(work.path.c_str(), 0755);
    const std::string shared = work / "shared", cd = work / "cd";
    make_dirs(shared);
    chmod(shared.c_str(), 01777);
    make_dirs(cd);
    make_dirs(work / "src");
    write_text(work / "src/a.txt", "text\n");
    pack_folder(work / "src", linux_stub(), cd + "/pkg", {flag(TAG_ODES)});
    const std::map<std::string, std::string> env = {{"TMPDIR", shared}, {"TROV_REMOVABLE_TEST", cd}};
    mkdir((shared + "/pkg").c_str(), 0755);
    chmod((shared + "/pkg").c_str(), 0777); // anybody's to fill, no root needed
    RunResult r = run_process({cd + "/pkg", "/kvt_ne"}, cd, env);
    EXPECT_EQ(r.status, 5) << r.output;
    EXPECT_NE(r.output.find("File: " + shared + "/pkg"), std::string::npos) << r.output;
    EXPECT_TRUE(entries_of(shared + "/pkg").empty());
    // Made private, it is the user's own and is used.
    chmod((shared + "/pkg").c_str(), 0700);
    r = run_process({cd + "/pkg", "/kvt_ne"}, cd, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists(shared + "/pkg/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Linux, SharedTemp, ::testing::Values(Target::linux_stub));
INSTANTIATE_TEST_SUITE_P(Wine, SharedTemp, ::testing::Values(Target::windows_stub));

// The single-instance lock, without $XDG_RUNTIME_DIR: it lives in a folder of the user's
// own in the temporary folder.  Another user who makes that folder, or the lock file of
// an older name, and holds a lock there does not stop the run; another instance of the
// user's own still does.
TEST(SharedTempLock, AnotherUsersLockIsNotAnotherInstance) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir work;
    chmod(work.path.c_str(), 0755);
    const std::string shared = work / "shared";
    make_dirs(shared);
    chmod(shared.c_str(), 01777);
    const std::string src = work / "src";
    make_dirs(src);
    write_text(src + "/a.txt", "text\n");
    const std::string pkg = work / "pkg";
    pack_folder(src, linux_stub(), pkg, {text(TAG_DIR0, "out")});
    const std::string uid = std::to_string(geteuid());
    const std::map<std::string, std::string> env = {{"TMPDIR", shared}, {"XDG_RUNTIME_DIR", ""}};

    // Whatever name the user's lock has, now or before: a folder and a file of its name,
    // each with a lock held.
    AsSomebodyElse other([&] {
        const std::string folder = shared + "/trov-" + uid;
        if (mkdir(folder.c_str(), 0777) != 0) return false;
        chmod(folder.c_str(), 0777);
        for (const std::string& lock : {folder + "/run_mutex_sfx.lock", shared + "/run_mutex_sfx-" + uid + ".lock"}) {
            const int fd = open(lock.c_str(), O_CREAT | O_RDWR, 0666);
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
            fchmod(fd, 0666);
        }
        return true;
    });
    ASSERT_TRUE(other.ok());
    RunResult r = run_package(pkg, {}, work.path, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists(work / "out/a.txt"));
    EXPECT_EQ(mode_of(shared + "/trov-" + uid + "_") & 07777, 0700u);

    // The user's own instance holds the lock in the folder the run took.
    const std::string release = work / "release";
    pid_t pid = fork();
    if (pid == 0) {
        RunResult h = run_process({TROV_HOLD_MUTEX_LINUX, release}, work.path, env, 120);
        _exit(h.status == 0 ? 0 : 1);
    }
    for (int i = 0; i < 600 && !exists(release + ".held"); i++) usleep(100000);
    ASSERT_TRUE(exists(release + ".held")) << "the lock holder did not start";
    remove_tree(work / "out");
    r = run_package(pkg, {}, work.path, env);
    write_text(release, "");
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 6735 & 0xFF) << r.output;
    EXPECT_NE(r.output.find("Another instance of this program is already running."), std::string::npos) << r.output;
    EXPECT_FALSE(exists(work / "out"));
}

} // namespace
