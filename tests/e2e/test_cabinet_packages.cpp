// Folders of cabinets and installer databases packed with the optimizer and extracted by
// both stubs: cabinets of the cabinet tool the MSZIP encoder imitates (written here with
// that encoder, with and without distance fix-ups), cabinets and MSI files of the Linux
// tools (gcab, wixl, msibuild), a cabinet inside other bytes, two in one file, and
// damaged ones.  Every file must come out as it went in, and the report must show that
// the cabinets that can be rebuilt were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/archive/cabinet.h"
#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"
#include "support/cabinet_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

bool program_exists(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

Bytes ends_in_match(uint32_t seed) {
    Bytes b = random_bytes(100, seed);
    b.resize(32768, 0);
    return b;
}

struct Expect {
    std::string path;
    std::string form; // "" plain
    bool all_rebuilt;
};

struct Corpus {
    TempDir dir;
    std::string root;
    std::vector<Expect> expect;

    Corpus() {
        root = dir / "in";
        make_dirs(root + "/tool");
        make_dirs(root + "/linux");
        const std::vector<TestCabFile> files = {
            {"readme.txt", text_bytes(50000, 1), 0}, {"data.bin", random_bytes(9000, 2), 0}, {"lib\\x.dll", text_bytes(80000, 3), 1}};
        write_file(root + "/tool/two folders.cab", make_test_cabinet(files, {.folder_types = {1, 1}}));
        write_file(root + "/tool/stored and mszip.cab", make_test_cabinet(files, {.folder_types = {0, 1}}));
        write_file(root + "/tool/fixups.cab",
                   make_test_cabinet({{"a", ends_in_match(4), 0}, {"b", ends_in_match(5), 0}, {"c", text_bytes(900, 6), 0}},
                                     {.folder_types = {1}, .fixups = {9, 4}}));
        // Its first block comes out stored, though its last match took a fix-up: the
        // builder sees no match there, and the stored block gives the fix-up back.
        {
            Bytes data = stored_block_ending_in_a_match(14);
            append_bytes(&data, ends_in_match(15));
            append_bytes(&data, ends_in_match(16));
            append_bytes(&data, text_bytes(30000, 17)); // what makes the stage form pay (no full block: no fix-up)
            write_file(root + "/tool/stored block.cab", make_test_cabinet({{"s", data, 0}}, {.folder_types = {1}, .fixups = {9, 4}}));
        }
        write_file(root + "/tool/reserves.cab",
                   make_test_cabinet(files, {.folder_types = {1, 1}, .reserve = true, .header_reserve = 20,
                                             .folder_reserve = 4, .block_reserve = 0}));
        Bytes embedded = bytes_of("MZ the program in front of the cabinet, and an MSCF that is no cabinet. ");
        append_bytes(&embedded, make_test_cabinet(files, {.folder_types = {1, 1}}));
        append_bytes(&embedded, random_bytes(3000, 7));
        append_bytes(&embedded, make_test_cabinet({{"z", text_bytes(5000, 8), 0}}, {.folder_types = {1}}));
        write_file(root + "/tool/setup.exe", embedded);
        for (const char* f : {"two folders.cab", "stored and mszip.cab", "fixups.cab", "stored block.cab", "reserves.cab", "setup.exe"})
            expect.push_back({std::string("tool/") + f, "cabinet", true});
        write_file(root + "/linux/zlib blocks.cab", make_test_cabinet(files, {.folder_types = {1, 1}, .mszip = TestMszip::zlib_blocks}));
        expect.push_back({"linux/zlib blocks.cab", "cabinet streams", true});

        // Damaged cabinets go in as they are.
        Bytes cut = make_test_cabinet(files, {.folder_types = {1, 1}});
        cut.resize(cut.size() - 100);
        make_dirs(root + "/damaged");
        write_file(root + "/damaged/cut.cab", cut);
        Bytes flipped = make_test_cabinet(files, {.folder_types = {1, 1}});
        flipped[flipped.size() / 2] ^= 0x40;
        write_file(root + "/damaged/flipped.cab", flipped);
        expect.push_back({"damaged/cut.cab", "", false});

        // The Linux tools.
        const std::string src = dir / "src";
        make_dirs(src);
        write_file(src + "/one.txt", text_bytes(70000, 9));
        write_file(src + "/two.bin", random_bytes(20000, 10));
        write_file(src + "/three.txt", text_bytes(3000, 11));
        if (program_exists("/usr/bin/gcab")) {
            EXPECT_EQ(run_process({"/usr/bin/gcab", "-c", root + "/linux/gcab stored.cab", "one.txt", "two.bin", "three.txt"}, src).status, 0);
            EXPECT_EQ(run_process({"/usr/bin/gcab", "-c", "-z", root + "/linux/gcab.cab", "one.txt", "two.bin", "three.txt"}, src).status, 0);
            expect.push_back({"linux/gcab stored.cab", "cabinet", false}); // no MSZIP blocks
            expect.push_back({"linux/gcab.cab", "cabinet streams", true});
            if (program_exists("/usr/bin/msibuild")) {
                EXPECT_EQ(run_process({"/usr/bin/msibuild", root + "/linux/msibuild.msi", "-a", "data.cab", root + "/linux/gcab.cab"}, src).status, 0);
                expect.push_back({"linux/msibuild.msi", "cabinet streams", true});
                // An installer database whose cabinet stream is no longer in one piece:
                // only the compound stage makes it whole, with the cabinet inside it.
                EXPECT_EQ(run_process({"/usr/bin/msibuild", dir / "tool.msi", "-a", "data.cab", root + "/tool/two folders.cab"}, src).status, 0);
                const Bytes fragmented = reverse_largest_stream(read_file(dir / "tool.msi"));
                EXPECT_FALSE(fragmented.empty());
                write_file(root + "/tool/fragmented.msi", fragmented);
                expect.push_back({"tool/fragmented.msi", "compound file", true});
            }
        }
        if (program_exists("/usr/bin/wixl")) {
            write_text(src + "/t.wxs",
                       "<?xml version='1.0' encoding='utf-8'?>\n"
                       "<Wix xmlns='http://schemas.microsoft.com/wix/2006/wi'>\n"
                       " <Product Id='*' Name='Trov Test' Language='1033' Version='1.0.0' Manufacturer='trov'"
                       "  UpgradeCode='12345678-1234-1234-1234-123456789012'>\n"
                       "  <Package InstallerVersion='200' Compressed='yes'/>\n"
                       "  <Media Id='1' Cabinet='data.cab' EmbedCab='yes'/>\n"
                       "  <Directory Id='TARGETDIR' Name='SourceDir'><Directory Id='ProgramFilesFolder'>\n"
                       "   <Directory Id='INSTALLDIR' Name='TrovTest'>\n"
                       "    <Component Id='Main' Guid='12345678-1234-1234-1234-123456789013'>\n"
                       "     <File Id='a' Source='one.txt'/><File Id='b' Source='two.bin'/><File Id='c' Source='three.txt'/>\n"
                       "    </Component></Directory></Directory></Directory>\n"
                       "  <Feature Id='All' Level='1'><ComponentRef Id='Main'/></Feature>\n"
                       " </Product>\n</Wix>\n");
            EXPECT_EQ(run_process({"/usr/bin/wixl", "-o", root + "/linux/wixl.msi", "t.wxs"}, src).status, 0);
            expect.push_back({"linux/wixl.msi", "cabinet streams", true});
            // Its cabinet in a stream that is no longer in one piece: rebuilt inside the
            // compound stage.  Real text, so that the stage form pays as it does on real
            // installer databases (the generated text packs about as well deflated).
            const std::string licenses = "/usr/share/common-licenses/";
            if (exists(licenses + "GPL-3")) {
                const std::string src2 = dir / "src2";
                make_dirs(src2);
                Bytes text;
                for (const char* l : {"GPL-3", "GPL-2", "LGPL-2.1", "LGPL-3", "GFDL-1.3", "Apache-2.0", "MPL-2.0"})
                    if (exists(licenses + l)) append_bytes(&text, read_file(licenses + l));
                write_file(src2 + "/one.txt", text);
                write_file(src2 + "/two.bin", random_bytes(20000, 12));
                write_file(src2 + "/three.txt", text_bytes(3000, 13));
                write_file(src2 + "/t.wxs", read_file(src + "/t.wxs"));
                EXPECT_EQ(run_process({"/usr/bin/wixl", "-o", dir / "licenses.msi", "t.wxs"}, src2).status, 0);
                const Bytes fragmented = reverse_largest_stream(read_file(dir / "licenses.msi"));
                EXPECT_FALSE(fragmented.empty());
                write_file(root + "/linux/wixl fragmented.msi", fragmented);
                expect.push_back({"linux/wixl fragmented.msi", "compound file", true});
            }
        }
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class CabinetPackages : public StubTest<Target> {};

TEST_P(CabinetPackages, EveryFileComesOutAsItWentIn) {
    Corpus& c = corpus();
    OptimizedFolder packed;
    ASSERT_TRUE(optimize_verified(c.root, &packed));
    const auto& [plan, report, text] = packed;
    for (const Expect& x : c.expect) {
        const FileOptimizeReport* f = file_report(report, x.path);
        ASSERT_NE(f, nullptr) << x.path;
        EXPECT_EQ(f->form, x.form) << x.path << "\n" << text;
        if (x.all_rebuilt) {
            EXPECT_GT(f->streams_found, 0u) << x.path;
            EXPECT_EQ(f->streams_rebuilt, f->streams_found) << x.path << "\n" << text;
        }
    }

    expect_folder_extracted(target(), plan, c.root);
}

// A package tells at most 65536 cabinet records apart: the stage reads the instance from
// 16 bits of its input.  A row of the test's own plans a cabinet stage with a record of its
// own for each of more cabinets than that (stored ones, which no fix-up changes): the
// builder keeps those past the limit plain, and the file comes out as it went in.
std::atomic<uint32_t> g_cabinets_planned{0}; // files are planned side by side

void one_record_per_cabinet(std::span<const uint8_t> file, const AnalyserRun&, AnalyserResult* result) {
    for (const CabinetInfo& cab : find_cabinets(file)) {
        FilePiece p;
        p.type = STAGE_CABINET;
        p.form = "cabinet";
        p.begin = cab.start;
        p.end = cab.start + cab.size;
        p.input = cabinet_stage_input(file, cab, 0);
        const uint32_t n = g_cabinets_planned++;
        const uint16_t fixups[2] = {static_cast<uint16_t>(n), static_cast<uint16_t>(n >> 16)};
        p.record.resize(cab_record_size(2));
        put_cab_record(CAB_NO_OVERRIDE, fixups, 2, p.record.data());
        result->pieces.push_back(std::move(p));
    }
}

// The stub's part is the same on both builds (CabinetStage's record-instance cases); 65536
// stages are run by the Linux stub only.
TEST(CabinetRecords, PastSixteenBitsStayPlain) {
    TempDir work;
    const Bytes cab = make_test_cabinet({{"f", bytes_of("data"), 0}}, {.folder_types = {0}});
    // 256 files of 256 cabinets and one of 3 (a file's pieces are planned one by one).
    Bytes many;
    for (uint32_t i = 0; i < 256; i++) append_bytes(&many, cab);
    make_dirs(work / "in");
    for (uint32_t f = 0; f < 256; f++) write_file(work / ("in/" + std::to_string(f)), many);
    Bytes three;
    for (uint32_t i = 0; i < 3; i++) append_bytes(&three, cab);
    write_file(work / "in/last", three);

    PackagePlan plan;
    std::string error;
    ASSERT_TRUE(scan_folder(work / "in", &plan.entries, &error)) << error;
    plan.files_from_sources = true;
    const Analyser rows[] = {{"cabinet", AnalyserScope::anywhere, cabinet_recognise, one_record_per_cabinet}};
    OptimizeOptions options;
    options.analysers = rows;
    options.threads = 2; // a light load beside the other tests; the files are small
    OptimizeReport report;
    ASSERT_TRUE(optimize_deflate(&plan, options, &report, &error)) << error;
    EXPECT_EQ(report.stages, INPUT_RECORD_INSTANCES);
    const std::string text = format_optimize_report(report, true);
    EXPECT_NE(text.find("3 cabinet pieces kept plain"), std::string::npos) << text;
    uint32_t records = 0;
    for (const PackRecord& r : plan.records) {
        if (r.tag != TAG_CAB) continue;
        records++;
        EXPECT_LT(r.instance, INPUT_RECORD_INSTANCES);
    }
    EXPECT_EQ(records, INPUT_RECORD_INSTANCES);

    const std::string pkg = work / "pkg";
    pack_plan(plan, linux_stub(), pkg);
    RunResult r = run_package(pkg, {"/kvt_oout"}, work.path);
    ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
    EXPECT_EQ(tree_differences(describe_tree(work / "in", false), describe_tree(work / "out", false)), "");
}

INSTANTIATE_ON_EVERY_STUB(CabinetPackages);

} // namespace
