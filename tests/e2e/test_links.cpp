// Links that others plant where the stub writes: in an extraction folder that exists
// already, beside the package (the error log), and in the folders the run created (the
// deletion after the setup).  Whatever a link leads to is never written, changed or
// deleted.  On Linux, and with the Windows stub under Wine, which follows Linux links as
// Windows follows its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "package/format.h"
#include "support/e2e_support.h"
#include "support/stub_target.h"

namespace {

std::string setup_name(Target t) { return windows(t) ? "setup.exe" : "setup"; }
std::string fake_setup_for(Target t) {
    return windows(t) ? std::string(TROV_WIN32_DIR) + "/fake_setup.exe" : TROV_FAKE_SETUP_LINUX;
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_plain_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PackRecord text(uint32_t tag, const std::string& s) {
    PackRecord r{tag, 0, std::vector<uint8_t>(s.begin(), s.end())};
    r.data.push_back(0);
    return r;
}
PackRecord flag(uint32_t tag) { return PackRecord{tag, 0, {}}; }

class Links : public StubTest<Target> {
protected:
    void SetUp() override {
        StubTest::SetUp();
        if (IsSkipped()) return;
        // What the links lead to: a file, and a folder with a file in it.
        make_dirs(outside_ + "/folder");
        write_text(outside_ + "/victim.txt", "victim\n");
        write_text(outside_ + "/folder/keep.txt", "keep\n");
        set_mtime(outside_ + "/victim.txt", 1200000000);
        set_mtime(outside_ + "/folder/keep.txt", 1200000000);
        before_ = describe_tree(outside_);
    }

    // "@file" and "@folder" stand for the outside file and folder by their full paths;
    // anything else is the link's text as it stands (relative links, dangling ones).
    std::string link_text(const std::string& target) const {
        if (target == "@file") return outside_ + "/victim.txt";
        if (target == "@folder") return outside_ + "/folder";
        return target;
    }
    void plant(const std::string& link, const std::string& target) {
        ASSERT_EQ(symlink(link_text(target).c_str(), link.c_str()), 0) << link;
    }
    // Nothing outside changed: no content, no time, no new name (a dangling link's target
    // was not created).
    void expect_outside_untouched() { EXPECT_EQ(tree_differences(before_, describe_tree(outside_)), ""); }

    TempDir work_;
    const std::string outside_ = work_ / "outside";
    std::map<std::string, std::string> before_;
};

// A link in the place of a file of the package is replaced by the file; a link in the
// place of a folder is refused (183 at 3.470) before anything goes into it, and so is a
// link to a folder where a file goes (5 at 3.338: no file can take that name).
TEST_P(Links, PlantedInTheExtractionFolder) {
    struct Case {
        const char* name;
        const char* link; // below the extraction folder
        const char* target;
        uint32_t code;       // 0: the link is replaced, the run succeeds
        const char* report;  // in the log of a refusal
    };
    const Case cases[] = {
        {"a link to a file", "a.txt", "@file", 0, ""},
        {"a link that leaves through ..", "a.txt", "../outside/victim.txt", 0, ""},
        {"a dangling link", "a.txt", "../outside/missing.txt", 0, ""},
        {"a link in a nested file's place", "sub/b.txt", "@file", 0, ""},
        {"a link to a folder", "sub", "@folder", 183, ".183.470.03.2."},
        {"a folder link that leaves through ..", "sub", "../outside/folder", 183, ".183.470.03.2."},
        {"a link to a file where a folder goes", "sub", "@file", 183, ".183.470.03.2."},
        {"a dangling link where a folder goes", "sub", "../outside/missing", 183, ".183.470.03.2."},
        {"a link to a folder where a file goes", "a.txt", "@folder", 5, "File: a.txt"},
    };
    const std::string src = work_ / "src";
    make_dirs(src + "/sub");
    write_text(src + "/a.txt", "package's a\n");
    write_text(src + "/sub/b.txt", "package's b\n");
    set_mtime(src + "/a.txt", 1300000000, 500000000);
    set_mtime(src + "/sub/b.txt", 1300003600);
    set_mtime(src + "/sub", 1300007200);
    const std::string pkg = work_ / package_name(target());
    // ODES: the folder is used as it is, as with a folder that others share.
    pack_folder(src, stub_for(target()), pkg, {flag(TAG_ODES)}, windows(target()) ? "1252" : nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = work_ / "out";
        remove_tree(out);
        make_dirs(out);
        const std::string link = out + "/" + c.link;
        if (std::string(c.link).find('/') != std::string::npos) make_dirs(link.substr(0, link.rfind('/')));
        plant(link, c.target);

        RunResult r = run_package(pkg, {"/kvt_oout"}, work_.path);
        if (c.code == 0) {
            ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
            EXPECT_TRUE(is_plain_file(link));
            EXPECT_EQ(tree_differences(describe_tree(src), describe_tree(out)), "");
        } else {
            EXPECT_EQ(r.status, static_cast<int>(c.code)) << r.output;
            EXPECT_NE(error_log_text(pkg).find(c.report), std::string::npos) << error_log_text(pkg);
            EXPECT_TRUE(is_link(link)) << "the link stays as it was";
        }
        expect_outside_untouched();
    }
}

// A link of the error log's name beside the package (a shared folder) is replaced by the
// log; the log is written all the same.
TEST_P(Links, InTheErrorLogsPlace) {
    const char* targets[] = {"@file", "outside/missing.log"};
    for (const char* t : targets) {
        SCOPED_TRACE(t);
        const std::string pkg = work_ / package_name(target());
        write_file(pkg, read_file(stub_for(target()))); // a stub without a package: 6800
        chmod(pkg.c_str(), 0755);
        const std::string log = work_ / "pkg_TROV_error.log";
        remove_tree(log);
        plant(log, t);
        RunResult r = run_package(pkg, {}, work_.path);
        EXPECT_EQ(r.status, 6800 & 0xFF) << r.output;
        EXPECT_TRUE(is_plain_file(log));
        EXPECT_NE(error_log_text(pkg).find("corrupt file (checksum error)"), std::string::npos) << error_log_text(pkg);
        expect_outside_untouched();
    }
}

// The deletion after the setup (DELD) removes links found in the folders the run made,
// never what they lead to.  Under Wine a link to a folder cannot be removed without
// reaching its target, and a dangling link is not seen: they stay, and with them the
// folders that hold them.
TEST_P(Links, DeletionAfterTheSetupRemovesLinksNotTargets) {
    const std::string src = work_ / "src";
    make_dirs(src + "/data");
    write_text(src + "/data/readme.txt", "packaged\n");
    write_file(src + "/" + setup_name(target()), read_file(fake_setup_for(target())));
    const std::string pkg = work_ / package_name(target());
    pack_folder(src, stub_for(target()), pkg, {text(TAG_EXE0, setup_name(target())), flag(TAG_DELD)},
                windows(target()) ? "1252" : nullptr);
    // The setup program plants them, as an installed program or another user might.
    const std::string dest = work_ / "new/deeper";
    const std::string plant_all = "/bin/sh -c \"ln -s " + link_text("@file") + " " + dest + "/file_link && ln -s " +
                                  "../../../outside/victim.txt " + dest + "/data/up_link && ln -s " + outside_ +
                                  "/missing " + dest + "/dangling && ln -s " + link_text("@folder") + " " + dest +
                                  "/data/folder_link && touch " + work_.path + "/planted\"";
    RunResult r = run_package(pkg, {"/kvt_onew/deeper"}, work_.path,
                              {{"FAKE_SETUP_RUN", plant_all}, {"FAKE_SETUP_RUN_DONE", "Z:" + work_.path + "/planted"}});
    ASSERT_TRUE(exists(work_ / "planted")) << r.output;
    ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
    expect_outside_untouched();
    if (windows(target())) {
        // Wine lists no dangling link at all, so that one stays as well.
        std::map<std::string, std::string> left = describe_tree(work_ / "new", false);
        std::string names;
        for (const auto& [path, desc] : left) names += path + " ";
        EXPECT_EQ(names, "deeper deeper/dangling deeper/data deeper/data/folder_link ");
        EXPECT_TRUE(is_link(dest + "/data/folder_link"));
        EXPECT_TRUE(is_link(dest + "/dangling"));
    } else {
        EXPECT_FALSE(exists(work_ / "new")) << "everything the run made went, the links too";
    }
}

INSTANTIATE_ON_EVERY_STUB(Links);

} // namespace
