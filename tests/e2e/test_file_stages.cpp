// Folders of SZDD files, encrypted string tables and JPEGs with bitmaps made from them,
// packed by the builder and extracted by both stubs.  SZDD files the stage rebuilds (made by its own encoder)
// go in expanded, bitmaps that are a JPEG's 6b-compatible decode (Debian's djpeg) as a
// copy of the JPEG; files from another encoder, damaged ones and look-alikes go in as
// they are; every file must come out as it went in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "common/bytes.h"
#include "stages/archive/szdd_stage.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"
#include "support/jpeg_fixtures.h"
#include "support/string_table_fixtures.h"
#include "support/memory_io.h"

namespace {

// An SZDD file of contents made by the stage's own encoder.
Bytes own_szdd(const Bytes& contents) {
    MemoryStageIo m;
    m.in = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 'x', 0, 0, 0, 0};
    put_le32(m.in.data() + SZDD_LENGTH_OFFSET, static_cast<uint32_t>(contents.size()));
    m.in.insert(m.in.end(), contents.begin(), contents.end());
    const StageIo io = m.io();
    EXPECT_EQ(szdd_run(&io, static_cast<uint32_t>(m.in.size())).line, 0u);
    return m.out;
}

struct Corpus {
    TempDir dir;
    std::string root;
    std::map<std::string, std::string> forms; // path -> the form the report must give

    Corpus() {
        root = dir / "in";
        make_dirs(root + "/disk1");
        Bytes program = random_bytes(20000, 1);
        const Bytes text = text_bytes(60000, 2);
        program.insert(program.end(), text.begin(), text.end());
        write_file(root + "/disk1/setup.ex_", own_szdd(program));
        write_file(root + "/disk1/empty.dl_", own_szdd({}));
        write_file(root + "/disk1/spaces.tx_", own_szdd(Bytes(70000, ' ')));
        // Contents of more than one channel block: the stage reads across block borders.
        write_file(root + "/disk1/big.dl_", own_szdd(text_bytes(1500000, 9)));
        forms = {{"disk1/setup.ex_", "SZDD"}, {"disk1/empty.dl_", "SZDD"}, {"disk1/spaces.tx_", "SZDD"},
                 {"disk1/big.dl_", "SZDD"}};
        Bytes cut = own_szdd(text_bytes(5000, 3));
        cut.resize(cut.size() - 7);
        write_file(root + "/disk1/cut short.tx_", cut);
        Bytes header_only = own_szdd({});
        write_file(root + "/header only, says 9 bytes.tx_", (header_only[SZDD_LENGTH_OFFSET] = 9, header_only));
        forms["disk1/cut short.tx_"] = forms["header only, says 9 bytes.tx_"] = "";
        if (access("/usr/bin/mscompress", X_OK) == 0) {
            write_file(dir / "other.txt", text_bytes(40000, 4));
            EXPECT_EQ(run_process({"/usr/bin/mscompress", "other.txt"}, dir.path).status, 0);
            write_file(root + "/disk1/other encoder.tx_", read_file(dir / "other.txt_"));
            forms["disk1/other encoder.tx_"] = "";
        }
        // String tables: one encrypted with the program's key, one whose texts another
        // key made (noise after decryption).
        make_dirs(root + "/strings");
        const Bytes table = encrypted_string_table(plain_string_table(
            true, {{0, 1, u"Welcome to the setup program"}, {5, 2, u"Next >"}, {1535, 3, u"Cancel"}}, text_bytes(300, 5)));
        write_file(root + "/strings/messages.dat", table);
        // Texts another key made: the same table with the texts' bytes scrambled (from the
        // end: tail 300, "Cancel" 4 + 12, "Next >" 4 + 12, the first text 56).
        Bytes other = table;
        const Bytes noise = random_bytes(56 + 4 + 12 + 4 + 12, 6);
        for (size_t i = 0; i < noise.size(); i++) {
            const size_t at = other.size() - 300 - noise.size() + i;
            const bool field = (i >= 56 && i < 60) || (i >= 72 && i < 76);
            if (!field) other[at] ^= noise[i];
        }
        write_file(root + "/strings/other key.dat", other);
        forms["strings/messages.dat"] = "string table";
        forms["strings/other key.dat"] = "";
        if (have_jpeg_tools()) add_images();
    }

    // A JPEG of every sampling with its bitmap beside it (the bitmap's name sorts first,
    // so the builder must move it), bitmaps in a folder of their own, and bitmaps that
    // are no JPEG's decode.
    void add_images() {
        make_dirs(root + "/images/wizard");
        uint32_t seed = 1;
        for (const JpegRecipe& r : jpeg_recipes()) {
            std::string name = r.name;
            for (char& ch : name)
                if (ch == ':' || ch == ',' || ch == ' ') ch = '-';
            const Bytes jpeg = make_jpeg(test_picture(61 + seed, 40 + 3 * seed, seed, r.gray), r);
            const Bytes bitmap = reference_bitmap(jpeg, r);
            seed++;
            write_file(root + "/images/" + name + ".jpg", jpeg);
            write_file(root + "/images/" + name + ".bmp", bitmap);
            forms["images/" + name + ".bmp"] = "bitmap from JPEG";
            pairs.push_back({"images/" + name + ".bmp", "images/" + name + ".jpg"});
            if (seed == 2) {
                write_file(root + "/images/wizard/side.bmp", bitmap);
                forms["images/wizard/side.bmp"] = "bitmap from JPEG";
                Bytes off_by_one = bitmap;
                off_by_one[off_by_one.size() / 2] ^= 1;
                write_file(root + "/images/wizard/retouched.bmp", off_by_one);
                forms["images/wizard/retouched.bmp"] = "";
                Bytes resolution = bitmap;
                resolution[38] = 0x13; // 2835 pixels a metre, as many writers set it
                resolution[39] = 0x0B;
                write_file(root + "/images/wizard/with resolution.bmp", resolution);
                forms["images/wizard/with resolution.bmp"] = "";
            }
        }
        // A JPEG larger than one channel block: the stage gathers its input from several
        // blocks, and writes a bitmap of several output blocks.
        const JpegRecipe large = {"large", {"-quality", "100", "-sample", "1x1"}};
        const Bytes big = make_jpeg(test_picture(1000, 800, 77), large);
        EXPECT_GT(big.size(), 1u << 20);
        write_file(root + "/images/large.jpg", big);
        write_file(root + "/images/large.bmp", reference_bitmap(big, large));
        forms["images/large.bmp"] = "bitmap from JPEG";
        pairs.push_back({"images/large.bmp", "images/large.jpg"});
    }
    std::vector<std::pair<std::string, std::string>> pairs; // bitmap, its JPEG
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class FileStagePackages : public StubTest<Target> {};

TEST_P(FileStagePackages, EveryFileComesOutAsItWentIn) {
    Corpus& c = corpus();
    OptimizedFolder packed;
    ASSERT_TRUE(optimize_verified(c.root, &packed));
    const auto& [plan, report, text] = packed;
    expect_forms(packed, c.forms);
    for (const auto& [path, form] : c.forms) {
        if (!form.empty()) {
            EXPECT_NE(text.find("  " + path + ": " + form), std::string::npos) << text;
        }
    }
    if (c.forms.count("disk1/other encoder.tx_")) {
        EXPECT_NE(text.find("  disk1/other encoder.tx_: SZDD file the stage does not rebuild"), std::string::npos) << text;
    }
    // -v names each bitmap's JPEG, and the bitmap now follows it in the stream.
    auto index_of = [&](const std::string& path) {
        for (size_t i = 0; i < plan.entries.size(); i++)
            if (entry_relative_path(plan.entries, i) == path) return i;
        return SIZE_MAX;
    };
    for (const auto& [bitmap, jpeg] : c.pairs) {
        EXPECT_NE(text.find("  " + bitmap + ": bitmap from JPEG, "), std::string::npos) << text;
        EXPECT_NE(text.find("copy of " + jpeg), std::string::npos) << text;
        EXPECT_EQ(index_of(bitmap), index_of(jpeg) + 1) << bitmap;
    }

    expect_folder_extracted(target(), plan, c.root);
}

INSTANTIATE_ON_EVERY_STUB(FileStagePackages);

// Damaged stage input ends through the error path, with the stage's module and line
// (trov-stage prints the package's error log).
TEST(FileStageErrors, ReportTheirSite) {
    struct Case {
        const char* type;
        Bytes input;
        const char* site; // code.line.module
    };
    const Case cases[] = {
        {"26", {'S', 'Z', 'D', 'D', 0x88}, ".6717.112.46.2."},
        // libjpeg's own error exit would end the process with status 1, without a log.
        {"9", {0xFF, 0xD8, 0xFF, 0xC0, 0, 2, 'x'}, ".6717.160.28.2."},
        {"9", tiny_jpeg(4), ".6717.150.28.2."},
        // A string table whose structure runs past its input.
        {"16", Bytes(10, 1), ".6717.410.36.2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TempDir t;
        write_file(t / "in", c.input);
        RunResult r = run_process({TROV_STAGE, c.type, t / "in", t / "out"}, t.path, linux_run_env(t.path));
        EXPECT_EQ(r.status, 6717 & 0xFF);
        EXPECT_NE(r.output.find(c.site), std::string::npos) << r.output;
        EXPECT_FALSE(exists(t / "out"));
    }
}

} // namespace
