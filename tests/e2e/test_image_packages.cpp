// Folders of PNG, GIF and compound files packed by the builder's analysers and extracted
// by both stubs: real icons, images, Word documents and workbooks from Debian packages,
// files made here with ImageMagick, wixl, msibuild and Spreadsheet::WriteExcel, and
// damaged ones.  Every file must come out as it went in; the report must show which ones
// the stages rebuild, and why the others stay plain.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "common/bytes.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"
#include "support/image_fixtures.h"

namespace {

bool have(const char* program) { return access(program, X_OK) == 0; }

void copy_in(const std::string& from, const std::string& to) {
    if (exists(from)) write_file(to, read_file(from));
}

struct Corpus {
    TempDir dir;
    std::string root;
    std::vector<std::pair<std::string, std::string>> rebuilt; // (path, form) the report must show
    bool complete = true;                                     // every tool and file was there
    std::vector<std::string> documents;                       // real compound files

    Corpus() {
        root = dir / "in";
        make_dirs(root + "/png");
        make_dirs(root + "/gif");
        make_dirs(root + "/db");
        const std::string icons = "/usr/share/icons/Adwaita/";
        for (const char* p : {"48x48/places/folder-documents.png", "512x512/devices/camera-web.png",
                              "512x512/mimetypes/x-office-document.png", "256x256/places/user-trash.png"}) {
            const std::string name = std::string(p).substr(std::string(p).rfind('/') + 1);
            if (!exists(icons + p)) {
                complete = false;
                continue;
            }
            copy_in(icons + p, root + "/png/" + name);
            rebuilt.push_back({"png/" + name, "PNG"});
        }
        // A legacy icon whose writer no setting imitates: plain, and still equal.
        copy_in(icons + "48x48/legacy/accessories-calculator.png", root + "/png/legacy.png");
        for (const char* g : {"logoLarge.gif", "pwrdLogo150.gif"}) {
            const std::string path = std::string("/usr/share/tcltk/tk8.6/images/") + g;
            if (!exists(path)) {
                complete = false;
                continue;
            }
            copy_in(path, root + "/gif/" + g);
            rebuilt.push_back({std::string("gif/") + g, "GIF"});
        }
        if (have("/usr/bin/convert") && exists(icons + "512x512/devices/camera-web.png")) {
            EXPECT_EQ(run_process({"/usr/bin/convert", icons + "512x512/devices/camera-web.png", "-interlace", "GIF",
                                   root + "/gif/interlaced.gif"},
                                  root)
                          .status,
                      0);
            EXPECT_EQ(run_process({"/usr/bin/convert", icons + "512x512/devices/camera-web.png", "-interlace", "PNG",
                                   root + "/png/interlaced.png"},
                                  root)
                          .status,
                      0);
            rebuilt.push_back({"gif/interlaced.gif", "GIF"});
            rebuilt.push_back({"png/interlaced.png", "PNG"});
        } else {
            complete = false;
        }
        if (have("/usr/bin/msibuild")) {
            write_file(dir / "big.bin", random_bytes(70000, 3));
            write_file(dir / "small.txt", text_bytes(3000, 4));
            EXPECT_EQ(run_process({"/usr/bin/msibuild", root + "/db/streams.msi", "-a", "small", dir / "small.txt", "-a",
                                   "big", dir / "big.bin"},
                                  root)
                          .status,
                      0);
            // Its streams are stored as they are: the stage would not pack it smaller, so
            // the pay-off estimate may keep it plain.
        } else {
            complete = false;
        }
        const std::string xls = "/usr/share/doc/libspreadsheet-writeexcel-perl/examples/external_charts/Chart1.xls";
        if (exists(xls)) {
            copy_in(xls, root + "/db/chart.xls"); // the same
        } else {
            complete = false;
        }
        // Word 97-2003 documents and Excel workbooks from Debian packages: each is rebuilt,
        // or plain with the reason in the report.
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"/usr/libexec/installed-tests/libgdata/test.doc", "db/gdata.doc"},
                 {"/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/doc.doc", "db/pictures.doc"},
                 {"/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test97.xls", "db/test97.xls"},
                 {"/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/FmtTest.xls", "db/formats.xls"}}) {
            if (exists(from)) {
                copy_in(from, root + "/" + to);
                documents.push_back(to);
            } else {
                complete = false;
            }
        }
        // A compound file with zlib data in a stream: an inner piece.
        {
            std::vector<TestCfbEntry> e(3);
            e[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
            e[1] = {2, "packed", zlib_deflate(text_bytes(60000, 5), 6), 0xFFFFFFFF, 2, 0xFFFFFFFF};
            e[2] = {2, "small", text_bytes(900, 6), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
            // Backwards chains: the zlib data is whole only in the compound stage's input.
            write_file(root + "/db/with-zlib.bin", make_cfb(e, {.free_sectors = 1, .backwards = true}));
            rebuilt.push_back({"db/with-zlib.bin", "compound file"});
        }
        // Damaged files: they must come out as they went in, rebuilt or not.
        Bytes png = make_png({zlib_deflate(random_bytes(500, 7), 6)});
        png[png.size() - 20] ^= 0x40; // a CRC
        write_file(root + "/png/bad-crc.png", png);
        write_file(root + "/gif/cut.gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0, ',', 0, 0, 0, 0, 2});
        Bytes cfb = make_cfb({{5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1}, {2, "a", random_bytes(5000, 8)}});
        put_le32(&cfb[512 + 4 * get_le32(&cfb[0x30])], get_le32(&cfb[0x30])); // a directory chain that loops
        write_file(root + "/db/cyclic.doc", cfb);
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class ImagePackages : public StubTest<Target> {};

TEST_P(ImagePackages, EveryFileComesOutAsItWentIn) {
    Corpus& c = corpus();
    OptimizedFolder packed;
    ASSERT_TRUE(optimize_verified(c.root, &packed));
    const auto& [plan, report, text] = packed;
    expect_forms(packed, c.rebuilt);
    // The zlib data inside the compound file is an inner piece.
    const FileOptimizeReport* inner = file_report(report, "db/with-zlib.bin");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->streams_rebuilt, 1u) << text;
    for (const FileOptimizeReport& f : report.files) {
        if (f.path == "png/bad-crc.png" || f.path == "gif/cut.gif" || f.path == "db/cyclic.doc") {
            EXPECT_EQ(f.form, "") << text;
        }
    }
    for (const std::string& path : c.documents) {
        const FileOptimizeReport* f = file_report(report, path);
        ASSERT_NE(f, nullptr) << path;
        if (f->form != "compound file") {
            EXPECT_NE(text.find("  " + path + ": "), std::string::npos) << text;
        }
    }
    if (!c.complete) std::cout << "some real files or tools are missing (tools/install-deps); tested the rest\n";

    expect_folder_extracted(target(), plan, c.root);
}

INSTANTIATE_ON_EVERY_STUB(ImagePackages);

} // namespace
