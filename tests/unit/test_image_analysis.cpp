// The builder's taking apart of PNG, GIF and compound files, on real files: icons and
// images from Debian packages, GIFs and PNG variants made here with ImageMagick, installer
// databases made with msitools, Word documents and spreadsheets from Debian packages.
// Each must come back byte for byte from the stub's own stage code; damaged or unusual
// files must be refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "builder/deflate/parameter_search.h"
#include "builder/analysers/archive/compound.h"
#include "builder/analysers/archive/gif.h"
#include "builder/analysers/deflate/png.h"
#include "builder/analysers/core/stage_trial.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/compound_stage.h"
#include "support/e2e_support.h"
#include "support/image_fixtures.h"

namespace {

// Checks the builder's splitters with two table-driven tests. RealFiles reads or makes a file,
// splits it into a record and an input, runs the stage code over both and compares the output with
// the file. Refusals builds a small broken file in memory and expects the matching splitter to
// turn it down for a given reason. Each test's parameter is an index into its table, so a new row
// becomes a new test. Kind picks the splitter and, for real files, the stages that undo it.
enum class Kind { png, gif, compound };

// A file to try: made by make (in dir) or read from path.
struct RealCase {
    const char* name;
    Kind kind;
    const char* path;                                     // a file of a Debian package, or null
    std::function<std::string(const TempDir&)> make;      // makes the file and returns its path ("" to skip)
    const char* needs = nullptr;                          // the program make runs
};

// Needs a full path: access does not search PATH.
bool have(const char* program) { return access(program, X_OK) == 0; }

// ImageMagick's convert with arguments, input first; the output goes to dir/out, written
// in the format format names ("PNG8:"), if any.
std::function<std::string(const TempDir&)> convert(const char* input, std::vector<std::string> args, const char* out,
                                                   const char* format = "") {
    // Captures by value because the closure runs after convert has returned, when args would be
    // gone. The plain pointers stay good as they point at string literals.
    return [=](const TempDir& dir) {
        std::vector<std::string> argv = {"/usr/bin/convert", input};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(format + (dir / out));
        const RunResult r = run_process(argv, dir.path);
        EXPECT_EQ(r.status, 0) << r.output;
        return dir / out;
    };
}

const char* const ICON = "/usr/share/icons/Adwaita/48x48/places/folder-documents.png";
const char* const BIG_ICON = "/usr/share/icons/Adwaita/512x512/devices/camera-web.png";

// A row has either a path or a make function, the other being null. In ImageMagick's -quality 95
// the tens digit asks for zlib level 9 and the units digit for adaptive filtering.
const RealCase CASES[] = {
    {"PngRgbaIcon", Kind::png, ICON, nullptr},
    {"PngTenIdatChunks", Kind::png, BIG_ICON, nullptr},
    {"PngGreyAlpha", Kind::png, nullptr, convert(ICON, {"-colorspace", "Gray", "-define", "png:color-type=4"}, "ga.png"),
     "/usr/bin/convert"},
    {"PngPalette", Kind::png, nullptr, convert(BIG_ICON, {"-colors", "200"}, "p.png", "PNG8:"), "/usr/bin/convert"},
    {"PngInterlaced", Kind::png, nullptr, convert(BIG_ICON, {"-interlace", "PNG"}, "i.png"), "/usr/bin/convert"},
    {"PngRgbAtLevel9", Kind::png, nullptr,
     convert(BIG_ICON, {"-background", "white", "-alpha", "remove", "-quality", "95"}, "rgb.png"), "/usr/bin/convert"},
    {"PngGrey", Kind::png, nullptr, convert(ICON, {"-colorspace", "Gray", "-alpha", "off"}, "grey.png"), "/usr/bin/convert"},
    {"GifFromTk", Kind::gif, "/usr/share/tcltk/tk8.6/images/logoLarge.gif", nullptr},
    {"GifSmallFromTk", Kind::gif, "/usr/share/tcltk/tk8.6/images/pwrdLogo75.gif", nullptr},
    {"GifMadeByImageMagick", Kind::gif, nullptr, convert(BIG_ICON, {}, "a.gif"), "/usr/bin/convert"},
    {"GifInterlaced", Kind::gif, nullptr, convert(BIG_ICON, {"-interlace", "GIF"}, "i.gif"), "/usr/bin/convert"},
    {"GifAnimated", Kind::gif, nullptr,
     [](const TempDir& dir) {
         const RunResult r = run_process({"/usr/bin/convert", "-delay", "10", ICON, BIG_ICON, "-resize", "64x64",
                                          "-size", "64x64", "plasma:fractal", dir / "anim.gif"},
                                         dir.path);
         EXPECT_EQ(r.status, 0) << r.output;
         return dir / "anim.gif";
     },
     "/usr/bin/convert"},
    {"CompoundSpreadsheet", Kind::compound,
     "/usr/share/doc/libspreadsheet-writeexcel-perl/examples/external_charts/Chart3.xls", nullptr},
    {"CompoundWordDocument", Kind::compound, "/usr/libexec/installed-tests/libgdata/test.doc", nullptr},
    {"CompoundWordDocumentWithPictures", Kind::compound,
     "/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/doc.doc", nullptr},
    {"CompoundExcel97Workbook", Kind::compound,
     "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test97.xls", nullptr},
    {"CompoundExcel95Workbook", Kind::compound,
     "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test95.xls", nullptr},
    {"CompoundMsiWithEmbeddedCabinet", Kind::compound, nullptr,
     [](const TempDir& dir) {
         write_file(dir / "payload.bin", random_bytes(300000, 1));
         write_file(dir / "notes.txt", text_bytes(50000, 2));
         // The "*" asks for a fresh product code, so the database can differ between runs; the
         // test still holds because it compares the output with the very file just made.
         write_text(dir / "t.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Trov Test" Language="1033" Version="1.0.0" Manufacturer="Trov"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="data.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="TrovTest">
          <Component Id="Main" Guid="11111111-2222-3333-4444-555555555555">
            <File Id="payload" Source="payload.bin" />
            <File Id="notes" Source="notes.txt" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Main" /></Feature>
  </Product>
</Wix>
)");
         const RunResult r = run_process({"/usr/bin/wixl", "-o", dir / "t.msi", dir / "t.wxs"}, dir.path);
         EXPECT_EQ(r.status, 0) << r.output;
         return dir / "t.msi";
     },
     "/usr/bin/wixl"},
    {"CompoundMsiWithStreams", Kind::compound, nullptr,
     [](const TempDir& dir) {
         // The sizes lie on both sides of the format's 4096-byte limit: 70000 bytes go into
         // ordinary sectors, 3000 bytes into the mini stream with its own FAT.
         write_file(dir / "big.bin", random_bytes(70000, 3));
         write_file(dir / "small.txt", text_bytes(3000, 4));
         const RunResult r = run_process(
             {"/usr/bin/msibuild", dir / "b.msi", "-a", "small", dir / "small.txt", "-a", "big", dir / "big.bin"}, dir.path);
         EXPECT_EQ(r.status, 0) << r.output;
         return dir / "b.msi";
     },
     "/usr/bin/msibuild"},
};

class RealFiles : public ::testing::TestWithParam<size_t> {};

TEST_P(RealFiles, ComeBackFromTheStage) {
    const RealCase& c = CASES[GetParam()];
    TempDir dir;
    std::string path;
    // path is tested first because rows that have one leave make empty, and calling an empty
    // function throws. A file or program that is not installed skips the test instead of failing
    // it.
    if (c.path) {
        if (!exists(c.path)) GTEST_SKIP() << c.path << " is not installed (tools/install-deps)";
        path = c.path;
    } else {
        if (c.needs && !have(c.needs)) GTEST_SKIP() << c.needs << " is not installed (tools/install-deps)";
        path = c.make(dir);
    }
    const Bytes file = read_file(path);
    ASSERT_FALSE(file.empty());
    std::string why;
    TrialResult r;
    switch (c.kind) {
    case Kind::png: {
        PngPlan p;
        SearchCounters counters;
        ASSERT_TRUE(plan_png(file, 1u << 30, &p, &counters, &why)) << why;
        // Listed from the file back to the input, the reverse of the way the data goes: the zlib
        // stage compresses p.expanded again, then the PNG stage cuts that stream into IDAT chunks
        // between the head and the tail.
        const TrialStage st[] = {{STAGE_PNG, p.split.record}, {STAGE_ZLIB, p.zlib_record}};
        r = run_stage_trial(st, p.expanded);
        break;
    }
    case Kind::gif: {
        GifSplit g;
        ASSERT_TRUE(split_gif(file, &g, &why)) << why;
        const TrialStage st = {STAGE_GIF, g.record};
        r = run_stage_trial(std::span(&st, 1), g.pixels);
        break;
    }
    case Kind::compound: {
        CompoundSplit s;
        ASSERT_TRUE(split_compound(file, &s, &why)) << why;
        // Getting the bytes back does not show that any stream was found, so that is checked
        // apart.
        EXPECT_GT(s.streams, 0u);
        const TrialStage st = {STAGE_COMPOUND, s.record};
        r = run_stage_trial(std::span(&st, 1), s.input);
        break;
    }
    }
    ASSERT_EQ(r.failure.line, 0u);
    EXPECT_FALSE(r.overran);
    EXPECT_FALSE(r.input_left);
    ASSERT_EQ(r.output.size(), file.size());
    EXPECT_TRUE(r.output == file);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealFiles, ::testing::Range<size_t>(0, std::size(CASES)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(CASES[info.param].name); });

// Files the stages cannot give back are refused by the split, with the reason.
struct Refusal {
    const char* name;
    Kind kind;
    std::function<Bytes()> make;
    const char* reason;
};

// An entry is type (5 root, 2 stream), name, data, left sibling, right sibling and child, with
// 0xFFFFFFFF for no link. The root leads to "a" and "a" to "b". Both streams are over 4096 bytes
// and so fill ordinary sectors, 18 for 9000 bytes and 10 for 5000, which the shared chain case
// relies on.
std::vector<TestCfbEntry> two_streams() {
    std::vector<TestCfbEntry> e(3);
    e[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    e[1] = {2, "a", random_bytes(9000, 1), 0xFFFFFFFF, 2, 0xFFFFFFFF};
    e[2] = {2, "b", random_bytes(5000, 2), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    return e;
}

// The FAT entry of sector n of a file made by make_cfb (one FAT sector, at sector 0).
void set_fat(Bytes* f, uint32_t n, uint32_t v) { put_le32(&(*f)[512 + 4 * n], v); }

const Refusal REFUSALS[] = {
    {"PngWrongCrc", Kind::png,
     [] {
         Bytes f = make_png({random_bytes(100, 1)});
         // The signature (8 bytes) and IHDR (25) end at byte 33, so byte 40 is the last letter of
         // the second chunk's type. The CRC covers the type as well as the data, and it is not
         // updated here.
         f[40] ^= 1;
         return f;
     },
     "CRC"},
    {"PngIdatChunksApart", Kind::png,
     [] {
         // Gives IDAT, tEXt, IDAT. The record holds one head, one list of chunk lengths and one
         // tail, so it has no place for a chunk in the middle of the image data.
         Bytes f = make_png({random_bytes(100, 1)}, {{"tEXt", bytes_of("between")}, {"IDAT", random_bytes(50, 2)}});
         return f;
     },
     "apart"},
    {"GifBrokenCodeStream", Kind::gif,
     [] {
         // A header, no colour table, one 2x2 image whose data names a code the table
         // does not hold yet.
         Bytes f = bytes_of("GIF89a");
         // At code size 2 the first codes are 3 bits wide, lowest bits first: 0x3C gives 4, the
         // clear code, and then 7. After a clear the table holds only 0 to 5.
         const Bytes rest = {2, 0, 2, 0, 0, 0, 0, ',', 0, 0, 0, 0, 2, 0, 2, 0, 0, 2, 2, 0x3C, 0x0F, 0, ';'};
         append_bytes(&f, rest);
         return f;
     },
     "code"},
    {"CompoundCyclicChain", Kind::compound,
     [] {
         Bytes f = make_cfb(two_streams());
         // The directory's sector points back at itself.
         const uint32_t dir = get_le32(&f[CFB_FIRST_DIRECTORY]);
         set_fat(&f, dir, dir);
         return f;
     },
     "two chains"},
    {"CompoundOrphanSector", Kind::compound,
     [] {
         Bytes f = make_cfb(two_streams(), {.free_sectors = 2});
         // The division counts the header too, so the last sector's number is 2 less: 5632 bytes
         // are 11 blocks, the header and sectors 0 to 9. Marked as a chain end, the sector is no
         // longer free, yet nothing leads to it.
         const uint32_t last = static_cast<uint32_t>(f.size() / 512 - 2);
         set_fat(&f, last, CFB_END_OF_CHAIN);
         return f;
     },
     "outside every chain"},
    {"CompoundSharedChain", Kind::compound,
     [] {
         Bytes f = make_cfb(two_streams());
         // Both streams start at the same sector: "b" (walked second) takes sectors of "a".
         const uint32_t dir = get_le32(&f[CFB_FIRST_DIRECTORY]);
         // Sector dir starts at (dir + 1) * 512 because of the header. Entries are 128 bytes long,
         // so the root is at 0, "a" at 128 and "b" at 256.
         uint8_t* a = &f[(dir + 1) * 512 + 128], *b = a + 128;
         put_le32(b + CFB_ENTRY_START, get_le32(a + CFB_ENTRY_START));
         return f;
     },
     "two chains"},
    {"CompoundLargerSectors", Kind::compound,
     [] {
         Bytes f = make_cfb(two_streams());
         // The field is a power of two: 12 means 4096-byte sectors, where 512 needs 9.
         f[CFB_SECTOR_SHIFT_OFFSET] = 12;
         return f;
     },
     "512"},
};

class Refusals : public ::testing::TestWithParam<size_t> {};

TEST_P(Refusals, SayWhy) {
    const Refusal& c = REFUSALS[GetParam()];
    const Bytes f = c.make();
    std::string why;
    // Starts as true so that only a splitter's own answer can pass the test.
    bool ok = true;
    if (c.kind == Kind::png) {
        PngSplit s;
        ok = split_png(f, &s, &why);
    } else if (c.kind == Kind::gif) {
        GifSplit s;
        ok = split_gif(f, &s, &why);
    } else {
        CompoundSplit s;
        ok = split_compound(f, &s, &why);
    }
    EXPECT_FALSE(ok);
    // A file spoiled in some way other than the one meant would be refused too, so the reason has
    // to match as well.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::Range<size_t>(0, std::size(REFUSALS)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(REFUSALS[info.param].name); });

} // namespace
