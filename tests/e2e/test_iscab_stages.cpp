// Stage types 11 and 12 (InstallShield cabinets) run by the real stubs: a package holds
// one file, the cabinet's header, rebuilt by the stage from the files' data; the volumes
// and further files the stage writes must lie beside it with the bytes the test writer
// made, and names that would leave the extraction folder must end the run with nothing
// written outside it and nothing of the run left behind.
#include <gtest/gtest.h>

#include <functional>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "builder/engine/stream_layout.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/iscab_stage.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"
#include "support/iscab_fixtures.h"

namespace {

struct CabCase {
    const char* name;
    TestIscabOptions options;
    std::vector<TestIscabFile> files;
    std::vector<std::pair<std::string, Bytes>> further;
    std::function<void(TestIscab*)> edit;  // e.g. other volume names
    const char* error = nullptr;           // the tail of the expected error code; null: success
    bool existing_folder = false;          // extract into a folder that is already there (ODES)
};

std::vector<TestIscabFile> two_volumes() {
    return {{"a.txt", text_bytes(70000, 1)},
            {"b.bin", random_bytes(3000, 2), 0},
            {"c.txt", text_bytes(500, 3), ISF_OBFUSCATED, 2},
            {"d.txt", text_bytes(40000, 4), ISF_COMPRESSED, 2}};
}

const CabCase CASES[] = {
    {"Version6TwoVolumesAndFurtherFiles", {.groups = 2}, two_volumes(),
     {{"setup.ini", bytes_of_text("[Startup]\r\n")}, {"disk1/layout.bin", random_bytes(200, 5)}}},
    {"Version5SeparateVolume", {.version = 5}, two_volumes(), {}},
    {"Version5OldLayoutAppendsTheVolume", {.version = 5, .old_layout = true}, two_volumes(), {}},
    {"VolumeInASubfolder", {}, {{"a.txt", text_bytes(1000, 1)}}, {},
     [](TestIscab* c) { c->volumes[0].first = "disk1\\data1.cab"; }},
    {"VolumeNameClimbsOut", {}, {{"a.txt", text_bytes(1000, 1)}}, {},
     [](TestIscab* c) { c->volumes[0].first = "../escape.cab"; }, ".6717.457.31."},
    {"AbsoluteVolumeName", {.version = 5}, {{"a.txt", text_bytes(1000, 1)}}, {},
     [](TestIscab* c) { c->volumes[0].first = "/escape.cab"; }, ".6717.443.32."},
    {"DriveInAVolumeName", {}, {{"a.txt", text_bytes(1000, 1)}}, {},
     [](TestIscab* c) { c->volumes[0].first = "C:escape.cab"; }, ".6717.457.31."},
    {"FurtherFileClimbsOut", {}, {{"a.txt", text_bytes(1000, 1)}}, {{"sub\\..\\..\\escape.cab", bytes_of_text("x")}},
     nullptr, ".6717.602.31."},
    // The first volume is written, then the second file asks for volume 3: the written
    // volume must go again, also from a folder the run did not create.
    {"FailureRemovesTheWrittenVolume", {}, {{"a.txt", text_bytes(1000, 1)}, {"b.txt", text_bytes(1000, 2), 4, 3}},
     {{"extra.txt", bytes_of_text("x")}}, nullptr, ".6717.467.31.", true},
};

class IscabStages : public StubCaseTest {};

TEST_P(IscabStages, Rebuilds) {
    const CabCase& c = CASES[std::get<1>(GetParam())];
    TestIscab cab = make_test_iscab(c.files, c.options);
    if (c.edit) c.edit(&cab);

    PackagePlan plan = one_file_plan("data1.hdr", static_cast<uint32_t>(cab.header.size()),
                                     stage_chain({c.options.version == 6 ? 11u : 12u}, cab.input),
                                     {{c.options.version == 6 ? TAG_ISC6 : TAG_ISC5, 0, iscab_record(cab, c.options, c.further)}});
    if (c.existing_folder) plan.records.push_back({TAG_ODES, 0, {}});

    TempDir work;
    if (c.existing_folder) make_dirs(work / "out");
    const StubRun run = pack_and_run(target(), plan, work.path);
    if (c.error) {
        expect_failed_with(run, c.error);
        // Nothing outside the extraction folder, nothing of the run inside it.
        EXPECT_FALSE(exists(work / "escape.cab"));
        EXPECT_FALSE(exists("/escape.cab"));
        // (The output writer's own entry file, opened before the stage failed, is not
        // the stage's to remove.)
        if (c.existing_folder)
            for (const auto& [name, bytes] : cab.volumes) EXPECT_FALSE(exists(work / "out/" + name)) << name;
        else
            EXPECT_FALSE(exists(work / "out"));
        return;
    }
    ASSERT_EQ(run.result.status, 0) << run.result.output << error_log_text(run.package);
    std::map<std::string, Bytes> want = {{"data1.hdr", cab.header}};
    if (!c.options.old_layout)
        for (const auto& [n, b] : cab.volumes) want[n] = b;
    for (const auto& [n, b] : c.further) want[n] = b;
    size_t files = 0;
    for (const auto& [path, what] : describe_tree(work / "out", false))
        if (what.rfind("file", 0) == 0) files++;
    EXPECT_EQ(files, want.size());
    for (const auto& [name, b] : want) {
        std::string n = name;
        for (char& ch : n)
            if (ch == '\\') ch = '/';
        ASSERT_TRUE(exists(work / "out/" + n)) << n;
        EXPECT_TRUE(read_file(work / "out/" + n) == b) << n;
    }
}

INSTANTIATE_CASES_ON_EVERY_STUB(IscabStages, CASES);

// --- the builder: a folder of cabinets packed by trov-pack's optimizer ---------------------

struct CabFolder {
    TempDir dir;
    std::string root = dir / "in";
    std::vector<std::string> headers;  // rebuilt by the stage
    CabFolder() {
        auto write_cab = [&](const std::string& folder, const std::string& header, const TestIscab& cab) {
            make_dirs(root + "/" + folder);
            write_file(root + "/" + folder + "/" + header, cab.header);
            for (const auto& [n, b] : cab.volumes) write_file(root + "/" + folder + "/" + n, b);
        };
        write_cab("cab6", "data1.hdr", make_test_iscab(two_volumes(), {.groups = 2}));
        write_file(root + "/cab6/setup.ini", bytes_of_text("[Startup]\r\n"));
        write_cab("cab5", "data1.hdr", make_test_iscab(two_volumes(), {.version = 5}));
        // A second version-6 cabinet: both stages take an ISC6 record of instance 0.
        TestIscab other = make_test_iscab({{"x.txt", text_bytes(9000, 7)}}, {});
        for (auto& v : other.volumes) v.first = "DATA1.CAB";
        write_cab("cab6b", "DATA1.HDR", other);
        TestIscab old = make_test_iscab(two_volumes(), {.version = 5, .old_layout = true});
        old.volumes.clear();
        write_cab("old", "data1.hdr", old);
        // Trailing bytes in the volume: the stage could not write them, so all stays plain.
        TestIscab trailing = make_test_iscab({{"y.txt", text_bytes(3000, 8)}}, {});
        trailing.volumes[0].second.push_back(0x5A);
        write_cab("plain", "data1.hdr", trailing);
        headers = {"cab6/data1.hdr", "cab5/data1.hdr", "cab6b/DATA1.HDR", "old/data1.hdr"};
    }
};

CabFolder& cab_folder() {
    static CabFolder f;
    return f;
}

class IscabPackages : public StubTest<Target> {};

TEST_P(IscabPackages, CabinetsComeOutAsTheyWentIn) {
    CabFolder& c = cab_folder();
    PackagePlan plan;
    OptimizeReport report;
    ASSERT_TRUE(optimize_folder(c.root, &plan, &report));
    const std::string text = format_optimize_report(report, true);
    for (const std::string& h : c.headers) EXPECT_NE(text.find("  " + h + ": InstallShield cabinet"), std::string::npos) << text;
    EXPECT_NE(text.find("plain/data1.hdr: InstallShield cabinet left plain: bytes after"), std::string::npos) << text;
    // The stages write the volumes: they are no entries of the package any more.
    for (size_t i = 0; i < plan.entries.size(); i++) {
        const std::string p = entry_relative_path(plan.entries, i);
        EXPECT_TRUE(p == "plain/data1.cab" || p.find(".cab") == std::string::npos) << p;
    }

    EXPECT_NE(text.find("analyser installshield: 4 pieces in 4 files"), std::string::npos) << text;

    // Turned off, the analyser leaves every file where it was.
    PackagePlan off_plan;
    std::string error;
    ASSERT_TRUE(scan_folder(c.root, &off_plan.entries, &error)) << error;
    off_plan.files_from_sources = true;
    const size_t all_entries = off_plan.entries.size();
    OptimizeOptions off;
    off.off = {"installshield"};
    OptimizeReport off_report;
    ASSERT_TRUE(optimize_deflate(&off_plan, off, &off_report, &error)) << error;
    EXPECT_EQ(off_plan.entries.size(), all_entries);
    EXPECT_NE(format_optimize_report(off_report, true).find("analyser installshield: off"), std::string::npos);

    // The volumes get the time of their writing, not their own: contents only.
    expect_folder_extracted(target(), plan, c.root);

    // trov-unpack's test writes the volumes (and reads the old layout's back) in its
    // private temporary folder only, which it removes.
    TempDir work;
    const std::string pkg = work / package_name(target());
    pack_plan(plan, stub_for(target()), pkg);
    make_dirs(work / "cwd");
    make_dirs(work / "tmp");
    RunResult r = run_process({TROV_UNPACK, pkg, "-t"}, work / "cwd", {{"TMPDIR", work / "tmp"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(describe_tree(work / "cwd"), describe_tree(work / "tmp"));
    EXPECT_TRUE(describe_tree(work / "tmp").empty());
}

INSTANTIATE_ON_EVERY_STUB(IscabPackages);

} // namespace

// --- compiled help files (stage type 1) ------------------------------------------------------

namespace {

// A package with one compiled help file: two streams, one in a sub-storage.
PackagePlan help_file_package(size_t* input_size) {
    const Bytes input = bytes_of_text("<html>index</html><html>page</html>");
    *input_size = input.size();
    Bytes record = {0x44, 0x33, 0x22, 0x11, 0x09, 0x04, 0, 0};
    auto entry = [&](const std::string& name, int64_t size) {
        record.push_back(0);
        record.insert(record.end(), name.begin(), name.end());
        record.push_back(0);
        if (size >= 0)
            for (int i = 0; i < 4; i++) record.push_back(static_cast<uint8_t>(size >> (8 * i)));
    };
    entry("index.htm", 18);
    entry("*pages", -1);
    entry("page.htm", 17);
    entry("**", -1);
    // What the object writes is its own; the size only ends the entry.
    return one_file_plan("help.chm", 0x1000, stage_chain({STAGE_CHM}, input), {{TAG_CHM, 0, record}});
}

} // namespace

// Linux has no storage object: the package is refused before its folder is made.
TEST(HelpFiles, LinuxRefusesThemBeforeWritingAnything) {
    size_t n = 0;
    const PackagePlan plan = help_file_package(&n);
    TempDir work;
    expect_failed_with(pack_and_run(Target::linux_stub, plan, work.path), ".50.90.21.");
    EXPECT_FALSE(exists(work / "out"));
}

// Wine's storage object for these files: whatever it does, the run ends through the
// error path or with a file that starts with the record's time stamp and language.
TEST(WineHelpFiles, TheSystemObjectMakesTheFileOrTheRunEndsCleanly) {
    if (!wine_available()) GTEST_SKIP() << "no Windows build or no wine";
    size_t n = 0;
    const PackagePlan plan = help_file_package(&n);
    TempDir work;
    const StubRun run = pack_and_run(Target::windows_stub, plan, work.path);
    const std::string log = error_log_text(run.package);
    std::printf("[ wine     ] status %d, log: %s\n", run.result.status, log.c_str());
    if (run.result.status != 0) {
        EXPECT_NE(log.find(".21."), std::string::npos) << run.result.output << log;
        EXPECT_FALSE(exists(work / "out"));
        return;
    }
    const Bytes got = read_file(work / "out/help.chm");
    ASSERT_GE(got.size(), 24u);
    EXPECT_EQ(get_le32(&got[16]), 0x11223344u);
    EXPECT_EQ(get_le32(&got[20]), 0x0409u);
}
