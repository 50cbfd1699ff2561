// The stub's command line, and delete_tree's treatment of links.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/run_state.h"
#include "package/records.h"
#include "pipeline/output_writer.h"
#include "support/e2e_support.h"

namespace {

struct CommandLineCase {
    std::vector<const char*> args;
    bool no_launch, keep_files, silent;
    const char* folder; // null: none
    // Arguments the parser does not use up, plus the quiet switches it also passes on, in their
    // given order.
    std::vector<std::string> passed;
};

TEST(CommandLine, Switches) {
    const CommandLineCase cases[] = {
        {{"/kvt_ne"}, true, true, false, nullptr, {}},
        {{"-kvt_nd"}, false, true, false, nullptr, {}},
        {{"/kvt_nx", "/kvt_nexecute"}, true, true, false, nullptr, {}},
        {{"/kvt_oC:\\Out dir\\x"}, false, false, false, "C:/Out dir/x", {}},
        {{"/kvt_o  lead"}, false, false, false, "  lead", {}},
        {{"/kvt_x", "/KVT_ne"}, false, false, false, nullptr, {"/kvt_x", "/KVT_ne"}},
        {{"/s", "a", "b c"}, false, false, true, nullptr, {"/s", "a", "b c"}},
        {{"-S"}, false, false, true, nullptr, {"-S"}},
        {{"xs", "/silent"}, false, false, true, nullptr, {"xs", "/silent"}}, // the first character is not examined
        {{"/kvt_s"}, false, false, false, nullptr, {"/kvt_s"}},             // passed on, not a quiet switch
    };
    for (const CommandLineCase& c : cases) {
        // The first element stands for the program name and is not expected among the passed
        // arguments.
        std::vector<char*> argv = {const_cast<char*>("stub")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        // The folder lives in the global state and would carry over into the next case. The flags
        // and the passed arguments are not reset here, so the cases also require
        // parse_command_line to start those afresh: the fourth wants no_launch off right after the
        // third turned it on.
        free(g_run.extraction_folder);
        g_run.extraction_folder = nullptr;
        parse_command_line(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(g_run.no_launch != 0, c.no_launch);
        EXPECT_EQ(g_run.keep_files != 0, c.keep_files);
        EXPECT_EQ(g_run.silent_requested != 0, c.silent);
        if (c.folder) {
            // ASSERT, because comparing a null folder as a string would tell less than stopping
            // here.
            ASSERT_TRUE(g_run.extraction_folder);
            EXPECT_STREQ(g_run.extraction_folder, c.folder);
        } else {
            EXPECT_FALSE(g_run.extraction_folder);
        }
        std::vector<std::string> passed;
        for (uint32_t i = 0; i < g_run.pass_through_args.count; i++)
            passed.push_back(static_cast<const char*>(g_run.pass_through_args.items[i]));
        EXPECT_EQ(passed, c.passed);
    }
}

TEST(CommandLineDeathTest, EmptyFolderSwitchIsAnInvalidName) {
    TempDir t;
    char pkg[300];
    snprintf(pkg, sizeof pkg, "%s/pkg", t.path.c_str());
    // Only spaces follow the switch, so no folder name is left. In the table above, "/kvt_o  lead"
    // keeps its leading spaces, since a name follows them.
    char arg0[] = "stub", arg1[] = "/kvt_o   ";
    char* argv[] = {arg0, arg1};
    g_run.quiet_mode = 1;
    g_run.package_path = pkg;
    // The call runs in a child process, so its exit does not end the test program. What it writes
    // to disk stays for the check below, but its changes to g_run are lost with it. 123 is the
    // Windows code ERROR_INVALID_NAME, whose message the log must hold.
    EXPECT_EXIT(parse_command_line(2, argv), ::testing::ExitedWithCode(123), "");
    // pkg is a local array, so the global pointer must not outlive this test; quiet_mode is put
    // back for the tests that follow.
    g_run.package_path = nullptr;
    g_run.quiet_mode = 0;
    EXPECT_NE(error_log_text(pkg).find("The filename, directory name, or volume label syntax is incorrect."),
              std::string::npos);
}

TEST(SetupParameters, QuietSwitchInWords) {
    // A switch counts only as a whole word outside quotes: "/sx" is another word, and the /s
    // within "b /s" is part of a quoted text.
    const std::pair<const char*, bool> cases[] = {
        {"/q -S /norestart", true}, {"\"/s\"", false}, {"/sx", false}, {"a \"b /s\" c", false}, {"x /s", true},
    };
    for (const auto& [text, quiet] : cases) {
        // The record's length includes the terminating zero.
        TaggedRecord r = {0, 0, static_cast<uint32_t>(strlen(text) + 1),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
        // Cleared for each case, or the first quiet text would make the later ones look quiet too.
        g_run.quiet_mode = 0;
        scan_setup_parameters(&r);
        EXPECT_EQ(g_run.quiet_mode != 0, quiet) << text;
    }
    g_run.quiet_mode = 0;
}

TEST(DeleteTree, RemovesLinksWithoutFollowingThem) {
    TempDir t;
    make_dirs(t / "outside");
    write_text(t / "outside/keep.txt", "must survive");
    make_dirs(t / "tree/sub");
    write_text(t / "tree/sub/f", "x");
    // A read-only file must not stop the deletion.
    chmod((t / "tree/sub/f").c_str(), 0444);
    // Three links lead to outside: a directory link deep in the tree, a file link at its top, and
    // a link that is itself handed to delete_tree. Following any of them would cost keep.txt.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((t / "outside/keep.txt").c_str(), (t / "tree/filelink").c_str()), 0);
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "toplink").c_str()), 0);
    EXPECT_TRUE(delete_tree((t / "tree").c_str()));
    EXPECT_TRUE(delete_tree((t / "toplink").c_str())); // the link itself goes
    EXPECT_FALSE(exists(t / "tree"));
    EXPECT_FALSE(exists(t / "toplink"));
    EXPECT_TRUE(exists(t / "outside/keep.txt"));
    // A path that is not there counts as deleted.
    EXPECT_TRUE(delete_tree((t / "does-not-exist").c_str()));
}

TEST(CreateDirectoryPath, RecordsOnlyWhatItCreates) {
    TempDir t;
    make_dirs(t / "a");
    // The list is global and may already hold entries from other tests, so everything below counts
    // from here.
    uint32_t before = created_directories.count;
    EXPECT_EQ(create_directory_path((t / "a/b/c").c_str()), 0u);
    // a was there before and is not recorded; a/b and a/b/c are new, the parent recorded before
    // its child.
    ASSERT_EQ(created_directories.count, before + 2);
    EXPECT_EQ(std::string(static_cast<char*>(created_directories.items[before])), t / "a/b");
    EXPECT_EQ(std::string(static_cast<char*>(created_directories.items[before + 1])), t / "a/b/c");
    write_text(t / "file", "x");
    EXPECT_NE(create_directory_path((t / "file/x").c_str()), 0u); // a file is in the way
    char cwd[4096];
    // The working directory is compared before and after, since entering ".." components must not
    // leave the process somewhere else.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(create_directory_path("relative-not-created/.."), 0u) << "'..' components are entered, not created";
    char cwd_after[4096];
    ASSERT_TRUE(getcwd(cwd_after, sizeof cwd_after));
    EXPECT_STREQ(cwd, cwd_after);
    // Clears away the directory if the call above left one; the result is ignored because there
    // may be none.
    rmdir("relative-not-created");
}

} // namespace
