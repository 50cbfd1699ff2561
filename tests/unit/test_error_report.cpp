// The report forms of the error path, the error log's name and the growth rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/error.h"
#include "app/run_state.h"
#include "common/grow_array.h"
#include "ui/messages.h"

namespace {

// Checks the texts a failing run produces, the name of its log file, and how two containers grow.
// Report cases set the global package path, compose a report into a local buffer and compare it
// with the expected text; the path supplies the program name inside the error code. Because that
// global points at a test's own array, each test that sets it puts it back to null before ending.
// The log name and growth cases need no such setup.
struct ReportCase {
    const char* package;  // null: package_path not set yet
    uint32_t code;
    unsigned module, line;
    const char* path;
    // Null where the text is not spelled out here: for 6702 it is built from the message table,
    // and for code 2 only the part after the system text is searched for.
    const char* want;     // the whole report; "@S" stands for the support address
};

// Replaces the first "@S" only; a text without one comes back unchanged.
std::string expand(std::string s) {
    size_t at = s.find("@S");
    if (at != std::string::npos) s.replace(at, 2, support_address());
    return s;
}

TEST(ErrorReport, Forms) {
    init_messages();
    const std::string extraction_failed = message_text(MSG_EXTRACTION_FAILED);
    const ReportCase cases[] = {
        {"D:\\setup.exe", 6717, 7, 97, nullptr,
         "The extraction failed for an unknown reason.  The program has been closed without installing.  Please "
         "contact Ostrel to report this problem.\nPlease send error code setup.6717.97.07.2.25021 to @S.\n"},
        {"/x/setup.exe", 6702, 1, 1045, nullptr, nullptr},
        {"/x/setup.exe", 2, 3, 338, "dir/file.txt", nullptr},
        {"/x/setup.exe", 6800, 1, 1992, nullptr,
         "Ostrel has detected a corrupt file (checksum error).  The program has been closed without installing.  "
         "Please contact Ostrel to report this problem.\n"},
        {"/x/setup.exe", 6735, 1, 192, nullptr,
         "Another instance of this program is already running.  You cannot run multiple instances at the same "
         "time.\n"},
        {"/x/setup.exe", 8, 1, 1937, nullptr,
         "Cannot allocate enough memory.  The program has been closed without installing.\n"},
        {"/x/setup.exe", 7000, 20, 1, nullptr, "Process aborted by user.\n"},
        {"/x/setup.exe", 6999, 20, 1, nullptr, "\nPlease send error code setup.6999.1.20.2.25021 to @S.\n"},
    };
    for (const ReportCase& c : cases) {
        char pkg[260];
        // Cleared on each pass, since the previous pass left it pointing at an array whose scope
        // has ended.
        g_run.package_path = nullptr;
        if (c.package) {
            snprintf(pkg, sizeof pkg, "%s", c.package);
            g_run.package_path = pkg;
        }
        char report[1024];
        // Module and line are passed in that order, but the report prints the line first.
        compose_error_report(report, sizeof report, c.module, c.line, c.path, c.code);
        if (c.want) {
            EXPECT_EQ(std::string(report), expand(c.want)) << c.code;
        } else if (c.code == 6702) {
            EXPECT_EQ(std::string(report),
                      expand(extraction_failed + "\nPlease send error code setup.6702.1045.01.2.25021 to @S.\n"));
        } else {
            // A system text, then the long form whose code ends with a dot and the path.
            EXPECT_NE(std::string(report).find("Please send error code setup.2.338.03.2.25021.dir/file.txt to "),
                      std::string::npos)
                << report;
        }
    }
    g_run.package_path = nullptr;
}

TEST(ErrorReport, ShortFormSystemCodesNameTheFile) {
    char pkg[] = "/x/setup.exe";
    g_run.package_path = pkg;
    // Unlike code 2, which carries the path at the end of its error code, these codes leave out
    // the "Please send" line and give the path on a line of its own.
    for (uint32_t code : {5u, 112u, 123u, 193u, 1117u, 1455u}) {
        char report[1024];
        compose_error_report(report, sizeof report, 3, 553, "a/b", code);
        std::string r = report;
        EXPECT_EQ(r.find("Please send"), std::string::npos) << code;
        EXPECT_NE(r.find("\nFile: a/b\n"), std::string::npos) << code << ": " << r;
    }
    g_run.package_path = nullptr;
}

TEST(ErrorReport, StatusTexts) {
    char buf[100];
    status_text(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "Optimization of source package completed successfully.");
    status_text(buf, sizeof buf, 7000);
    EXPECT_STREQ(buf, "Process aborted by user.");
    // A code without a text must empty the buffer, which still holds the previous message here.
    status_text(buf, sizeof buf, 6666);
    EXPECT_STREQ(buf, "");
}

TEST(ErrorLog, Names) {
    // A null or empty path gives the bare log name. Names longer than four characters lose their
    // ".exe" in either case, so "a.exe" becomes "a", while ".exe" itself is kept whole. On Windows
    // the last four characters go whatever they are, as "setup.bin" shows.
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "TROV_error.log"},
        {"", "TROV_error.log"},
        {"C:\\x.exe", "C:\\x_TROV_error.log"},
        {"D:\\setup.exe", "D:\\setup_TROV_error.log"},
        {"a.exe", "a_TROV_error.log"},
        {".exe", ".exe_TROV_error.log"}, // four characters: appended
        {"/opt/pkg/setup.EXE", "/opt/pkg/setup_TROV_error.log"},
#ifdef _WIN32
        {"x", "x_TROV_error.log"},
        {"setup.bin", "setup_TROV_error.log"},
#else
        // Linux programs have no suffix: the log name is appended to the whole name.
        {"/opt/pkg/setup", "/opt/pkg/setup_TROV_error.log"},
        {"setup.bin", "setup.bin_TROV_error.log"},
#endif
    };
    for (const auto& [package, want] : cases) {
        char out[260];
        error_log_path(package, out);
        EXPECT_STREQ(out, want) << (package ? package : "(none)");
    }
}

TEST(GrowthRules, GrowArrayDoublesAndRemoveShifts) {
    GrowValueArray a;
    for (uint32_t i = 0; i < 5; i++) grow_values_push(&a, i);
    // Five pushes pass a capacity of 4, so it doubles to 8.
    EXPECT_EQ(a.capacity, 8u);
    // Removing index 1 from 0, 1, 2, 3, 4 leaves 0, 2, 3, 4 in their old order.
    grow_values_remove(&a, 1);
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.items[1], 2u);
    EXPECT_EQ(a.items[3], 4u);
    grow_values_clear(&a);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.capacity + a.count, 0u);
}

TEST(GrowthRules, PointerListCapacities) {
    // Starts from an empty list. The loop ends only if each call returns a larger capacity than it
    // was given.
    uint32_t c = 0;
    std::vector<uint32_t> seen;
    while (c < 4096) seen.push_back(c = pointer_list_next_capacity(c));
    // Doubles up to 2048, then grows by 1024 at a time: 3072, 4096.
    std::vector<uint32_t> want = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3072, 4096};
    EXPECT_EQ(seen, want);
}

} // namespace
