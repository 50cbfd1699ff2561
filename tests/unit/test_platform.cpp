// The Linux side of the platform seam, checked against the Windows behaviour it stands
// in for.
#include "platform/platform.h"
#include "platform/posix/cmdline_split.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed with everything in it afterwards.
class PlatformFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the six X characters inside the string it is given, so the template has to
    // be a writable std::string and dir_ takes it only after the call.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "trov-plat-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The name may lead into a subfolder, but that folder must exist already because fopen makes
    // none. The text goes out up to its NUL, without the terminator.
    void write(const std::string& name, const char* text) const {
        FILE* f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir_;
};

// The argument is a pair on the test's own stack, so the test has to join the thread before it
// returns. The counter rises only when the wait succeeds. After five seconds the thread gives up
// without counting, so a lost wake-up shows as a low count and not as a hang.
unsigned wait_on_event(void* arg) {
    auto* pair = static_cast<std::pair<PlatEvent*, std::atomic<int>*>*>(arg);
    if (plat_event_wait(pair->first, 5000) == 0)
        ++*pair->second;
    return 0;
}

// Waits for the event together with a manual-reset event that is never set.
unsigned wait_on_event_or_other(void* arg) {
    // Each thread makes and closes a second event of its own. The shared event sits at index 1, so
    // only a result of 1 proves that this one ended the wait.
    auto* pair = static_cast<std::pair<PlatEvent*, std::atomic<int>*>*>(arg);
    PlatEvent* never = plat_event_create(true, false);
    PlatEvent* events[2] = {never, pair->first};
    if (plat_event_wait_any(events, 2, 5000) == 1)
        ++*pair->second;
    plat_event_close(never);
    return 0;
}

// Unlike the two waiters above, this one takes the event itself as its argument, not a pair. The
// delay gives the creating thread time to be inside its wait before the set comes.
unsigned set_event_later(void* arg) {
    plat_sleep(50);
    plat_event_set(static_cast<PlatEvent*>(arg));
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------------
// Events

TEST(PlatformEvents, AutoResetReleasesOneWaiterPerSet) {
    // The first flag selects manual reset and the second the initial state, so this event starts
    // unset and resets itself when a wait takes it.
    PlatEvent* event = plat_event_create(false, false);
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    std::pair<PlatEvent*, std::atomic<int>*> arg{event, &released};
    PlatThread* a = plat_thread_create(wait_on_event, &arg);
    PlatThread* b = plat_thread_create(wait_on_event, &arg);
    ASSERT_TRUE(a && b);
    // Both threads should be blocked before the set. The longer pause after it gives a second
    // thread, if one set released two, time to raise the counter before it is compared with 1.
    plat_sleep(50);
    ASSERT_TRUE(plat_event_set(event));
    plat_sleep(150);
    EXPECT_EQ(released.load(), 1);
    // The second set frees whichever thread is left. The counter is read after both joins, so 2 is
    // its final value.
    ASSERT_TRUE(plat_event_set(event));
    EXPECT_TRUE(plat_thread_join(a));
    EXPECT_TRUE(plat_thread_join(b));
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(plat_event_wait(event, 0), PLAT_WAIT_TIMEOUT); // both sets were consumed
    plat_thread_close(a);
    plat_thread_close(b);
    plat_event_close(event);
}

// A set wakes one thread that waits for the event alone; a thread that waits for several
// events among them must still get its turn, however the waiters are mixed.
TEST(PlatformEvents, AutoResetReachesEveryKindOfWaiterSetBySet) {
    PlatEvent* event = plat_event_create(false, false);
    ASSERT_NE(event, nullptr);
    std::atomic<int> released{0};
    std::pair<PlatEvent*, std::atomic<int>*> arg{event, &released};
    // Of the nine threads, i = 1, 4 and 7 satisfy i % 3 == 1 and wait on several events; the other
    // six wait on the event alone. The two counts have to match that choice.
    constexpr int kAlone = 6, kAny = 3;
    std::vector<PlatThread*> threads;
    for (int i = 0; i < kAlone + kAny; i++) {
        threads.push_back(plat_thread_create(i % 3 == 1 ? wait_on_event_or_other : wait_on_event, &arg));
        ASSERT_NE(threads.back(), nullptr);
    }
    plat_sleep(50);
    // One set is followed by a poll of up to 400 times 5 ms, about two seconds, until the counter
    // reaches n. All nine rounds have to fit into the five seconds after which the waiting threads
    // give up.
    for (int n = 1; n <= kAlone + kAny; n++) {
        ASSERT_TRUE(plat_event_set(event));
        // The next set only once this one has been taken: two sets of a signalled event
        // are one.
        for (int k = 0; k < 400 && released.load() < n; k++)
            plat_sleep(5);
        ASSERT_EQ(released.load(), n);
    }
    for (PlatThread* t : threads) {
        EXPECT_TRUE(plat_thread_join(t));
        plat_thread_close(t);
    }
    EXPECT_EQ(plat_event_wait(event, 0), PLAT_WAIT_TIMEOUT);
    plat_event_close(event);
}

TEST(PlatformEvents, WaitAnyTakesLowestSignalledIndexAndConsumesOnlyIt) {
    // Event 0 is manual and unset; events 1 and 2 are auto-reset and start set. The first wait
    // returns 1 and resets only that event, the second therefore still finds 2, and the third
    // finds nothing. Had the first wait consumed both, the second would already time out.
    PlatEvent* events[3] = {plat_event_create(true, false), plat_event_create(false, true),
                            plat_event_create(false, true)};
    EXPECT_EQ(plat_event_wait_any(events, 3, 0), 1u);
    EXPECT_EQ(plat_event_wait_any(events, 3, 0), 2u);
    EXPECT_EQ(plat_event_wait_any(events, 3, 0), PLAT_WAIT_TIMEOUT);
    plat_event_set(events[0]); // manual reset: stays signalled
    EXPECT_EQ(plat_event_wait_any(events, 3, 0), 0u);
    EXPECT_EQ(plat_event_wait_any(events, 3, 0), 0u);
    // An empty list is refused as a bad parameter; it does not count as a timeout, even with a
    // wait time of zero.
    EXPECT_EQ(plat_event_wait_any(events, 0, 0), PLAT_WAIT_FAILED);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_INVALID_PARAMETER);
    for (PlatEvent* e : events)
        plat_event_close(e);
}

TEST(PlatformEvents, WaitAllTakesAllAtOnce) {
    // The list mixes a manual event that is set, an auto-reset event that is set and an auto-reset
    // event that is not, so the wait for all is held up by the last one alone.
    PlatEvent* events[3] = {plat_event_create(true, true), plat_event_create(false, true),
                            plat_event_create(false, false)};
    // Not all signalled: times out without consuming the one auto-reset event that was.
    EXPECT_EQ(plat_event_wait_all(events, 3, 20), PLAT_WAIT_TIMEOUT);
    // This wait proves that event 1 was left set by the timed-out call, but it also consumes it,
    // so the event has to be set again before the next wait for all.
    EXPECT_EQ(plat_event_wait(events[1], 0), 0u);
    plat_event_set(events[1]);

    PlatThread* setter = plat_thread_create(set_event_later, events[2]);
    ASSERT_NE(setter, nullptr);
    plat_thread_close(setter); // closing the handle leaves the thread running
    // With no time limit, this returns only once the setter thread has signalled event 2. Success
    // is reported as 0, whichever event came last.
    EXPECT_EQ(plat_event_wait_all(events, 3, PLAT_WAIT_INFINITE), 0u);
    EXPECT_EQ(plat_event_wait(events[0], 0), 0u);                // manual: still set
    EXPECT_EQ(plat_event_wait(events[1], 0), PLAT_WAIT_TIMEOUT); // auto: consumed
    EXPECT_EQ(plat_event_wait(events[2], 0), PLAT_WAIT_TIMEOUT);
    for (PlatEvent* e : events)
        plat_event_close(e);
}

TEST(PlatformEvents, TimeOutWaitsTheTime) {
    PlatEvent* event = plat_event_create(true, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plat_event_wait(event, 120), PLAT_WAIT_TIMEOUT);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms of slack under the 120 ms asked for; the upper bound is wide, so
    // a busy machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(115));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    plat_event_close(event);
}

// ---------------------------------------------------------------------------------
// Errors

TEST_F(PlatformFiles, FailingCallsLeaveWin32Errors) {
    // Each error is read straight after the call that caused it, since a later call may replace
    // it. A missing last component gives "file not found", while a missing folder on the way gives
    // "path not found", for reading and writing alike.
    EXPECT_EQ(plat_fopen(path("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat_fopen(path("no/such/file").c_str(), "rb"), nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(plat_fopen(path("no/file").c_str(), "wb"), nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(plat_fopen(dir_.c_str(), "rb"), nullptr); // a folder is no file
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_ACCESS_DENIED);

    EXPECT_TRUE(plat_create_directory(path("d").c_str()));
    EXPECT_FALSE(plat_create_directory(path("d").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(plat_create_directory(path("x/y").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_PATH_NOT_FOUND);

    // The file put into d serves the next checks: it makes the new-file call collide, keeps the
    // folder from being removed, and is an existing source for the rename, so that the rename can
    // fail only over its target folder.
    write("d/f", "x");
    EXPECT_FALSE(plat_create_new_file(path("d/f").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_EXISTS);
    EXPECT_FALSE(plat_remove_directory(path("d").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(plat_delete_file(path("d/missing").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(plat_rename_file(path("d/f").c_str(), path("none/f").c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_PATH_NOT_FOUND);
    // A name of 300 characters exceeds the 255 bytes that common Linux file systems allow for one
    // component.
    EXPECT_FALSE(plat_create_new_file(path(std::string(300, 'n')).c_str()));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(plat_get_attributes(path("gone").c_str()), PLAT_INVALID_ATTRIBUTES);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
    // A missing folder gives "path not found" when it is opened for listing, although asking for
    // the attributes of the same name gives "file not found".
    EXPECT_EQ(plat_dir_open(path("gone").c_str()), nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_PATH_NOT_FOUND);
    char buf[8];
    EXPECT_FALSE(plat_registry_read(PLAT_HKLM, "Software", "x", buf, sizeof buf));
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
}

TEST(PlatformErrors, SystemTextsAreTheWindowsOnes) {
    char buf[256];
    const std::pair<uint32_t, const char*> cases[] = {
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {112, "There is not enough space on the disk."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {183, "Cannot create a file when that file already exists."},
        {206, "The filename or extension is too long."},
        {1804, "The specified datatype is invalid."},
    };
    for (const auto& [code, text] : cases) {
        // The result is the length without the terminator, and the exact match also rules out a
        // line break at the end of the text.
        EXPECT_EQ(plat_system_text(code, buf, sizeof buf), std::strlen(text)) << code;
        EXPECT_STREQ(buf, text);
    }
    for (uint32_t code : {4u, 8u, 19u, 32u, 38u, 80u, 87u, 145u, 193u, 1117u, 1150u, 1455u})
        EXPECT_GT(plat_system_text(code, buf, sizeof buf), 0u) << code;
    // The old content shows that an unknown code empties the buffer as well as returning 0.
    std::strcpy(buf, "stale");
    EXPECT_EQ(plat_system_text(424242, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------------------------
// Files

TEST_F(PlatformFiles, StreamTimeSurvivesLaterWritesAndClose) {
    // 2023-11-14 22:13:20.1234567 UTC: the last digit checks the full 100 ns precision.
    const uint64_t filetime = 116444736000000000ULL + 1700000000ULL * 10000000ULL + 1234567ULL;
    FILE* f = plat_fopen(path("t").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("hello ", f);
    ASSERT_TRUE(plat_set_stream_time(f, filetime));
    std::fputs("world", f); // buffered: reaches the file only on close
    // The position counts the 6 bytes of "hello " and the 5 of "world", whether or not they have
    // left the buffer.
    EXPECT_EQ(plat_ftell64(f), 11);
    // Flushing "world" here would normally give the file the current time. The comparison below
    // holds only if the chosen time is still in force after that last write.
    EXPECT_EQ(plat_fclose(f), 0);

    uint64_t got = 0, size = 0;
    ASSERT_TRUE(plat_get_path_time(path("t").c_str(), &got));
    EXPECT_EQ(got, filetime);
    ASSERT_TRUE(plat_file_size(path("t").c_str(), &size));
    EXPECT_EQ(size, 11u);

    // A folder's time, and one just before 1970.
    const uint64_t early = 116444736000000000ULL - 1;
    // One tick of 100 ns before 1970 is -1 second plus 999,999,900 ns, so the conversion has to
    // round the seconds down and not towards zero. Nothing may be created in the folder between
    // setting and reading, as that would change its time.
    ASSERT_TRUE(plat_set_path_time(dir_.c_str(), early));
    ASSERT_TRUE(plat_get_path_time(dir_.c_str(), &got));
    EXPECT_EQ(got, early);
}

TEST_F(PlatformFiles, LargeOffsets) {
    FILE* f = plat_fopen(path("big").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    const int64_t far = 5LL << 30; // past 4 GiB, sparse
    // 5 << 30 is 5,368,709,120; cut to 32 bits it would be 1,073,741,824. The single byte written
    // there makes the file one byte longer than the offset.
    ASSERT_TRUE(plat_fseek64(f, far, SEEK_SET));
    std::fputc('x', f);
    EXPECT_EQ(plat_ftell64(f), far + 1);
    EXPECT_EQ(plat_fclose(f), 0);
    uint64_t size = 0;
    ASSERT_TRUE(plat_file_size(path("big").c_str(), &size));
    EXPECT_EQ(size, static_cast<uint64_t>(far + 1));
}

TEST_F(PlatformFiles, AttributesRoundTrip) {
    write("f", "x");
    const std::string f = path("f");
    EXPECT_EQ(plat_get_attributes(f.c_str()), PLAT_ATTR_ARCHIVE);
    // Read-only and archive are set together, but only read-only is read back: a file without
    // write permission does not report the archive flag.
    ASSERT_TRUE(plat_set_attributes(f.c_str(), PLAT_ATTR_READONLY | PLAT_ATTR_ARCHIVE));
    EXPECT_EQ(plat_get_attributes(f.c_str()), PLAT_ATTR_READONLY);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask covers the write bits of owner, group and others, so all three must be gone.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(plat_set_attributes(f.c_str(), PLAT_ATTR_NORMAL));
    EXPECT_EQ(plat_get_attributes(f.c_str()), PLAT_ATTR_ARCHIVE);

    EXPECT_EQ(plat_get_attributes(dir_.c_str()), PLAT_ATTR_DIRECTORY);
    ASSERT_EQ(symlink(dir_.c_str(), path("link").c_str()), 0);
    // The link reports the directory flag of its target together with the flag that marks it as a
    // link.
    EXPECT_EQ(plat_get_attributes(path("link").c_str()), PLAT_ATTR_DIRECTORY | PLAT_ATTR_REPARSE_POINT);
}

TEST_F(PlatformFiles, EnumerationSeesLinksAsLinks) {
    write("file", "x");
    ASSERT_TRUE(plat_create_directory(path("sub").c_str()));
    write("sub/inner", "x");
    ASSERT_EQ(symlink(path("sub").c_str(), path("link").c_str()), 0);

    PlatDir* iter = plat_dir_open(dir_.c_str());
    ASSERT_NE(iter, nullptr);
    std::vector<std::string> seen;
    PlatDirEntry entry;
    while (plat_dir_next(iter, &entry)) {
        std::string name = entry.name;
        seen.push_back(name);
        // The entries . and .. count towards the total but their flags are not checked. The order
        // of the entries does not matter, and sub/inner must not appear because the listing does
        // not descend.
        if (name == "file" || name == "sub" || name == "link") {
            EXPECT_EQ(entry.is_directory, name == "sub") << name;
            EXPECT_EQ(entry.is_link, name == "link") << name;
        }
    }
    plat_dir_close(iter);
    EXPECT_EQ(seen.size(), 5u) << "file, sub, link, . and ..";

    // Removing the link leaves what it leads to alone.
    EXPECT_TRUE(plat_remove_directory(path("link").c_str()));
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
    // removed link from one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
    EXPECT_TRUE(fs::exists(path("sub/inner")));
}

TEST_F(PlatformFiles, TempFileNamesAreNewFiles) {
    char a[260], b[260];
    // The folder is given once with a trailing slash and once without, and both forms must work.
    // Only the first three letters of the prefix end up in the name.
    PlatFile* fa = plat_temp_file_create((dir_ + "/").c_str(), "trov", a);
    PlatFile* fb = plat_temp_file_create(dir_.c_str(), "trov", b);
    ASSERT_TRUE(fa && fb);
    EXPECT_STRNE(a, b);
    // Handed over open: what goes in through the handle is the named file's content.
    EXPECT_EQ(plat_file_write(fa, "kept", 4), 4u);
    // Closing and freeing are separate steps: the close reports whether it succeeded, the free
    // releases the handle. The file stays in place after both.
    EXPECT_TRUE(plat_file_close(fa));
    plat_file_free(fa);
    plat_file_free(fb);
    EXPECT_EQ(fs::file_size(a), 4u);
    const std::string name = fs::path(a).filename().string();
    ASSERT_EQ(name.size(), 11u) << name; // "tro" + 4 hex digits + ".tmp"
    EXPECT_EQ(name.substr(0, 3), "tro");
    // The search starts after the prefix and must stop at index 7, the dot, so all four digits are
    // upper-case hex.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), 7u);
    EXPECT_EQ(name.substr(7), ".tmp");
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(dir_));
    EXPECT_TRUE(fs::is_regular_file(a));
    EXPECT_EQ(fs::file_size(b), 0u);
}

TEST_F(PlatformFiles, FullPathIsByNameOnly) {
    char cwd[4096], buf[4096];
    ASSERT_TRUE(plat_get_current_directory(cwd, sizeof cwd));
    // The working folder belongs to the whole process, so it is saved first and put back at the
    // end, before the teardown removes this one.
    ASSERT_TRUE(plat_set_current_directory(dir_.c_str()));
    const std::pair<const char*, std::string> cases[] = {
        {"a/./b/../c", dir_ + "/a/c"},
        {"not/there/", dir_ + "/not/there/"},
        {"/x//y/../../..", "/"},
        {"/", "/"},
        {".", dir_},
    };
    for (const auto& [in, want] : cases) {
        // None of the folders named in the relative cases exist, so the result comes from the text
        // alone. A trailing slash is kept, and .. at the root stays at the root.
        ASSERT_TRUE(plat_full_path(in, buf, sizeof buf)) << in;
        EXPECT_EQ(buf, want) << in;
    }
    EXPECT_FALSE(plat_full_path("a", buf, 2));
    ASSERT_TRUE(plat_set_current_directory(cwd));
}

// ---------------------------------------------------------------------------------
// Processes

TEST(PlatformCommandLine, SplitsByTheWindowsRules) {
    using Args = std::vector<std::string>;
    // In the case with "" inside quotes, the pair yields one quote and ends the quoting, so the
    // blank after b separates the arguments. The last quote then opens a new quoted part that adds
    // nothing to c.
    const std::pair<const char*, Args> cases[] = {
        {"", {}},
        {"  a b\t\tc  ", {"a", "b", "c"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(C:\Program Files\x)", {R"(C:\Program)", R"(Files\x)"}},
        {R"(a\\b\c)", {R"(a\\b\c)"}},          // backslashes alone stay
        {R"(a\"b)", {R"(a"b)"}},               // 1 + quote: literal quote
        {R"(a\\"b c")", {R"(a\b c)"}},         // 2 + quote: one backslash, quote toggles
        {R"(a\\\"b)", {R"(a\"b)"}},            // 3 + quote: one backslash and a quote
        {R"("C:\dir\\" next)", {R"(C:\dir\)", "next"}},
        {R"("" x)", {"", "x"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("a""b c")", {R"(a"b)", "c"}},      // "" inside quotes: a quote, quoting ends
        {R"(a""b)", {"ab"}},
        {R"("open ended)", {"open ended"}},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(posix_split_command_line(in), want) << in;
    EXPECT_TRUE(posix_split_command_line(nullptr).empty());
}

TEST_F(PlatformFiles, StartedProgramsReportExitCodes) {
    // An empty result stands for a failed start as well as a failed wait. After a failed start the
    // lambda returns without another platform call, so the caller can still read the error.
    auto run = [](const char* file, const char* params) -> std::optional<uint32_t> {
        PlatProcess* process = nullptr;
        if (!plat_start_program(file, params, &process) || !process)
            return std::nullopt;
        // The start value makes an exit code that was never filled in stand out from the expected
        // ones.
        uint32_t code = 0xDEAD;
        bool waited = plat_wait_process(process, &code);
        plat_process_close(process);
        return waited ? std::optional<uint32_t>(code) : std::nullopt;
    };
    EXPECT_EQ(run("/bin/sh", R"(-c "exit 7")"), 7u);
    // The shell gets the script test "$0" = "a b" and then a b as $0. It exits with 0 only if the
    // escaped quotes survive and the last argument stays in one piece.
    EXPECT_EQ(run("/bin/sh", R"(-c "test \"$0\" = \"a b\"" "a b")"), 0u);
    // The shell kills itself with signal 9, which is reported as 128 + 9 = 137.
    EXPECT_EQ(run("/bin/sh", R"(-c "kill -9 $$")"), 128u + 9u);

    EXPECT_EQ(run(path("missing").c_str(), ""), std::nullopt);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_FILE_NOT_FOUND);
    write("plain", "x");
    if (geteuid() != 0) { // root may execute anything
        EXPECT_EQ(run(path("plain").c_str(), ""), std::nullopt);
        EXPECT_EQ(plat_last_error(), PLAT_ERROR_ACCESS_DENIED);
    }
    // The execute permission is given here, so the start can fail only over the content, which is
    // neither a binary nor a script the kernel knows.
    write("garbage", "\x7f\x01\x02\x03 not a program\n");
    ASSERT_EQ(chmod(path("garbage").c_str(), 0755), 0);
    EXPECT_EQ(run(path("garbage").c_str(), ""), std::nullopt);
    EXPECT_EQ(plat_last_error(), PLAT_ERROR_BAD_EXE_FORMAT);
}

TEST(PlatformProcessDeathTest, ExitStatusKeepsNonZeroCodesNonZero) {
    // The threadsafe style runs the test program anew for each child instead of only forking,
    // which matters in a process where other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(plat_exit_process(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(plat_exit_process(3), ::testing::ExitedWithCode(3), "");
    // An exit status keeps only the low 8 bits. 6800 becomes 0x90, but the low byte of 6912 is 0
    // and would read as success, so 1 is reported instead.
    EXPECT_EXIT(plat_exit_process(6800), ::testing::ExitedWithCode(0x90), ""); // 0x1A90
    EXPECT_EXIT(plat_exit_process(6912), ::testing::ExitedWithCode(1), "");    // 0x1B00
    EXPECT_EXIT(plat_exit_process(0xFFFFFFFFu), ::testing::ExitedWithCode(255), "");
}

TEST_F(PlatformFiles, SingleInstanceHeldOnce) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.c_str());
    // The process id keeps test runs that go on at the same time from meeting on one lock.
    const std::string name = "trov-test-" + std::to_string(getpid());
    EXPECT_EQ(plat_single_instance(name.c_str()), 1);
    // The first call keeps its lock after returning, so a second call is refused even within the
    // same process.
    EXPECT_EQ(plat_single_instance(name.c_str()), 0);
    EXPECT_TRUE(fs::exists(path(name + ".lock")));
}

// A runtime folder, or a lock folder in the temporary path, that others may write to
// could hold a lock somebody else keeps: the lock goes to the next folder of the user's
// own instead, the same one for every instance.
TEST_F(PlatformFiles, SingleInstanceLockStaysInFoldersOfTheUsersOwn) {
    const std::string runtime = path("runtime"), temp = path("temp");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so the wide permissions are set in a
    // separate step, here and for the folder in the temporary path.
    chmod(runtime.c_str(), 0777);
    const std::string mine = temp + "/trov-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    chmod(mine.c_str(), 0770);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.c_str()), tmpdir("TMPDIR", temp.c_str());
    const std::string name = "trov-test-" + std::to_string(getpid());
    EXPECT_EQ(plat_single_instance(name.c_str()), 1);
    // This call must pass over the same two folders and arrive at the same third one; in any other
    // folder it would find a free lock and return 1.
    EXPECT_EQ(plat_single_instance(name.c_str()), 0);
    EXPECT_FALSE(fs::exists(runtime + "/" + name + ".lock"));
    EXPECT_FALSE(fs::exists(mine + "/" + name + ".lock"));
    EXPECT_TRUE(fs::exists(mine + "_/" + name + ".lock"));
    struct stat st;
    // lstat examines the entry itself, so a link to a private folder would not pass. The mask
    // includes the set-id and sticky bits, which must be clear too.
    ASSERT_EQ(lstat((mine + "_").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// ---------------------------------------------------------------------------------
// Environment and text

TEST(PlatformEnvironment, LanguageFromLocale) {
    ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", nullptr);
    EXPECT_EQ(plat_default_lang_id(), 0x0409);
    // The low 10 bits of an id are the language and the rest is the regional variant: de_DE is
    // 0x0407 and de_AT 0x0C07, language 7 with variants 1 and 3. What follows a dot or @ does not
    // affect the id, and an unknown locale falls back to 0x0409.
    const std::pair<const char*, uint16_t> cases[] = {
        {"de_DE.UTF-8", 0x0407}, {"de_AT", 0x0C07}, {"fr_CA.UTF-8@euro", 0x0C0C},
        {"en_GB", 0x0809},       {"C", 0x0409},     {"POSIX", 0x0409},
        {"zh_TW", 0x0404},       {"zh_CN", 0x0804}, {"pt_BR", 0x0416},
        {"pt_PT", 0x0816},       {"nn_NO", 0x0814}, {"nb_NO", 0x0414},
        {"ja_JP.eucJP", 0x0411}, {"es_ES", 0x0C0A}, {"xx_YY", 0x0409},
    };
    for (const auto& [locale, id] : cases) {
        setenv("LANG", locale, 1);
        EXPECT_EQ(plat_default_lang_id(), id) << locale;
    }
    // LANG still holds the last table entry here. LC_MESSAGES overrides it, and LC_ALL then
    // overrides both.
    setenv("LC_MESSAGES", "ru_RU", 1);
    EXPECT_EQ(plat_default_lang_id(), 0x0419);
    setenv("LC_ALL", "sv_SE", 1);
    EXPECT_EQ(plat_default_lang_id(), 0x041D);
}

TEST(PlatformEnvironment, PathsAndVersion) {
    char buf[512];
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp");
        // The 8 characters of /var/tmp and the added slash make 9; the terminator is not counted.
        EXPECT_EQ(plat_temp_path(buf, sizeof buf), 9u);
        EXPECT_STREQ(buf, "/var/tmp/");
        EXPECT_GE(plat_temp_path(buf, 4), 4u); // does not fit: the size it needs
    }
    {
        ScopedEnv windows("WINDOWSDIR", nullptr);
        EXPECT_EQ(plat_windows_directory(buf, sizeof buf), std::strlen("/usr/share/trov/windows"));
        EXPECT_STREQ(buf, "/usr/share/trov/windows");
    }
    ASSERT_TRUE(plat_module_file_name(buf, sizeof buf));
    // equivalent compares the files themselves, so the returned path may be spelled differently
    // from the link's target.
    EXPECT_TRUE(fs::equivalent(buf, "/proc/self/exe"));

    const uint32_t version = plat_version();
    // The low byte holds the major version, the next byte the minor one and the upper half the
    // build: 5, 1 and 2600 pack to 0x0A280105.
    EXPECT_EQ(version & 0xFF, 5u);
    EXPECT_EQ((version >> 8) & 0xFF, 1u);
    EXPECT_EQ(version >> 16, 2600u); // bit 31 clear: the NT family
    PlatVersionInfo info;
    ASSERT_TRUE(plat_version_info(&info));
    EXPECT_EQ(info.platform_id, 2u);
    EXPECT_EQ(info.service_pack_major, 3);
    EXPECT_STREQ(info.csd_version, "Service Pack 3");
}

TEST_F(PlatformFiles, RemovableTestFolder) {
    ASSERT_TRUE(plat_create_directory(path("cd").c_str()));
    {
        ScopedEnv removable("TROV_REMOVABLE_TEST", path("cd").c_str());
        // Type 5 is a CD drive and 3 a fixed disk. The marked folder counts with or without a
        // trailing slash, and so does a path below it that does not exist. The name cdrom merely
        // begins with the same letters and must not match.
        EXPECT_EQ(plat_drive_type((path("cd") + "/").c_str()), 5u);
        EXPECT_EQ(plat_drive_type(path("cd/setup").c_str()), 5u);
        EXPECT_EQ(plat_drive_type(path("cdrom").c_str()), 3u);
        EXPECT_EQ(plat_drive_type("/"), 3u);
    }
    // The variable is no longer in force here, so the same folder is a fixed disk again; an answer
    // remembered from the calls above would fail.
    EXPECT_EQ(plat_drive_type(path("cd").c_str()), 3u);
}

TEST(PlatformText, Utf8ToUtf16) {
    char16_t buf[16];
    // The four characters take 1, 1, 1 and 2 units, since the last lies beyond U+FFFF and needs a
    // surrogate pair. The terminator is not in the count of 5.
    EXPECT_EQ(plat_ansi_to_wide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", buf, 16), 5u);
    EXPECT_EQ(std::u16string(buf), std::u16string(u"a\u00E9\u20AC\U0001F600"));
    // Broken input becomes U+FFFD per bad sequence; surrogates never split.
    EXPECT_EQ(plat_ansi_to_wide("\xFF" "a\xE2\x82" "b\xED\xA0\x80", buf, 16), 7u);
    EXPECT_EQ(std::u16string(buf), std::u16string(u"\uFFFDa\uFFFDb\uFFFD\uFFFD\uFFFD"));
    // After a and b, the pair and the terminator would need 5 units in a buffer of 4. The pair is
    // dropped whole and the terminator goes to index 2.
    EXPECT_EQ(plat_ansi_to_wide("ab\xF0\x9F\x98\x80", buf, 4), 2u);
    EXPECT_EQ(buf[2], 0);

    EXPECT_EQ(plat_compare_nocase("Setup.EXE", "setup.exe"), 0);
    // By byte value a comes after B, so this holds only if case is set aside for the order too,
    // not just for equality.
    EXPECT_LT(plat_compare_nocase("a", "B"), 0);
    const char* s = "x";
    EXPECT_EQ(plat_char_next(s), s + 1);
    // At the terminator the pointer stays where it is, so a loop over the text cannot step past
    // its end.
    EXPECT_EQ(plat_char_next(s + 1), s + 1);
}
