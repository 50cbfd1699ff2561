// Deflate data from encoders other than zlib, packed with the any-deflate row and
// extracted by both stubs: gzip files from zopfli, libdeflate at several levels and Go's
// compress/flate (a small program built here), ZIP archives from 7-Zip at three levels,
// and PNG images from zopflipng.  Every stream must be rebuilt (whether its piece pays is
// the benchmark's business: here every verified piece goes in), and every file must come
// out as it went in.
#include <gtest/gtest.h>

#include <unistd.h>

#include "builder/engine/optimize.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

bool have(const char* path) { return access(path, X_OK) == 0; }

constexpr const char* ANY = "deflate from any encoder";
constexpr const char* ANY_PNG = "PNG (deflate from any encoder)";

// Compresses standard input to standard output with compress/gzip at the level given.
constexpr const char* GO_GZIP = R"(package main

import (
	"compress/gzip"
	"io"
	"os"
	"strconv"
)

func main() {
	level, _ := strconv.Atoi(os.Args[1])
	w, err := gzip.NewWriterLevel(os.Stdout, level)
	if err != nil {
		os.Exit(2)
	}
	if _, err := io.Copy(w, os.Stdin); err != nil {
		os.Exit(1)
	}
	w.Close()
}
)";

struct Expect {
    std::string path;
    uint32_t streams;
    const char* form;
};

struct Corpus {
    TempDir dir;
    std::string root;
    std::vector<Expect> expect;
    std::string missing;  // a tool that was not there

    Corpus() {
        root = dir / "in";
        const std::string src = dir / "src";
        make_dirs(root + "/zip");
        make_dirs(root + "/png");
        make_dirs(src);
        // Real text (Debian's base-files), and the generated kind the other tests use.
        EXPECT_EQ(run_process({"/bin/sh", "-c",
                               "cat /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/Apache-2.0 "
                               "/usr/share/common-licenses/LGPL-2.1 > text.txt"},
                              src)
                      .status,
                  0);
        write_file(src + "/more.txt", text_bytes(40000, 12));
        Bytes mixed = text_bytes(30000, 13);
        append_bytes(&mixed, random_bytes(3000, 14));
        append_bytes(&mixed, text_bytes(30000, 15));
        write_file(src + "/mixed.bin", mixed);
        auto sh = [&](const std::string& command) {
            EXPECT_EQ(run_process({"/bin/sh", "-c", command}, src).status, 0) << command;
        };
        for (const char* tool : {"/usr/bin/zopfli", "/usr/bin/zopflipng", "/usr/bin/libdeflate-gzip", "/usr/bin/7zz",
                                 "/usr/bin/go"})
            if (!have(tool)) missing += std::string(" ") + tool;
        if (!missing.empty()) return;

        sh("zopfli -c text.txt > '" + root + "/zopfli.gz'");
        sh("zopfli --i5 -c mixed.bin > '" + root + "/zopfli mixed.gz'");
        expect.insert(expect.end(), {{"zopfli.gz", 1, ANY}, {"zopfli mixed.gz", 1, ANY}});
        for (const char* level : {"1", "6", "9", "12"}) {
            const std::string name = std::string("libdeflate") + level + ".gz";
            sh(std::string("libdeflate-gzip -") + level + " -c text.txt > '" + root + "/" + name + "'");
            expect.push_back({name, 1, ANY});
        }
        // Two members from two encoders in one file.
        sh("(libdeflate-gzip -12 -c more.txt; zopfli --i5 -c mixed.bin) > '" + root + "/two encoders.gz'");
        expect.push_back({"two encoders.gz", 2, ANY});

        for (const char* level : {"1", "5", "9"}) {
            const std::string name = std::string("zip/7zip") + level + ".zip";
            sh(std::string("7zz a -bd -bso0 -tzip -mx=") + level + " '" + root + "/" + name +
               "' text.txt more.txt mixed.bin");
            expect.push_back({name, 3, ANY});
        }

        const std::string go = dir / "go";
        make_dirs(go);
        write_text(go + "/main.go", GO_GZIP);
        EXPECT_EQ(run_process({"/bin/sh", "-c",
                               "HOME='" + go + "' GOCACHE='" + go + "/cache' GOPATH='" + go +
                                   "/path' GO111MODULE=off go build -o gogzip main.go"},
                              go)
                      .status,
                  0);
        for (const char* level : {"1", "5", "9", "-2"}) {
            const std::string name = std::string("go") + level + ".gz";
            sh("'" + go + "/gogzip' " + level + " < text.txt > '" + root + "/" + name + "'");
            expect.push_back({name, 1, ANY});
        }

        const std::string icons = "/usr/share/icons/Adwaita/";
        for (const char* p : {"48x48/places/folder-documents.png", "256x256/places/user-trash.png"}) {
            const std::string name = std::string(p).substr(std::string(p).rfind('/') + 1);
            if (!exists(icons + p)) {
                missing += " " + icons + p;
                continue;
            }
            sh("zopflipng -y --iterations=5 '" + icons + p + "' '" + root + "/png/" + name + "' > /dev/null");
            expect.push_back({"png/" + name, 1, ANY_PNG});
        }
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class AnyDeflatePackages : public StubTest<Target> {};

TEST_P(AnyDeflatePackages, EveryStreamIsRebuiltAndEveryFileComesOutAsItWentIn) {
    Corpus& c = corpus();
    ASSERT_TRUE(c.missing.empty()) << "missing (tools/install-deps):" << c.missing;
    PackagePlan plan;
    OptimizeReport report;
    OptimizeOptions all;
    all.only_paying = false;
    ASSERT_TRUE(optimize_folder(c.root, &plan, &report, all));
    const std::string text = format_optimize_report(report, true);
    EXPECT_EQ(report.verify_failures, 0u) << text;
    for (const Expect& e : c.expect) {
        SCOPED_TRACE(e.path);
        const FileOptimizeReport* f = file_report(report, e.path);
        ASSERT_NE(f, nullptr);
        // A PNG's image data is also a zlib stream to the zlib row.
        EXPECT_GE(f->streams_found, e.streams) << text;
        EXPECT_EQ(f->streams_rebuilt, e.streams) << text;
        EXPECT_EQ(f->form, e.form) << text;
        EXPECT_NE(f->analysers.find("any-deflate"), std::string::npos) << text;
    }
    expect_folder_extracted(target(), plan, c.root);
}

// Turned off, the row leaves every such stream as it is.
TEST_P(AnyDeflatePackages, TurnedOffTheStreamsStayPlain) {
    Corpus& c = corpus();
    ASSERT_TRUE(c.missing.empty()) << "missing (tools/install-deps):" << c.missing;
    PackagePlan plan;
    OptimizeReport report;
    OptimizeOptions off;
    off.off = {"any-deflate"};
    ASSERT_TRUE(optimize_folder(c.root, &plan, &report, off));
    for (const Expect& e : c.expect) {
        SCOPED_TRACE(e.path);
        const FileOptimizeReport* f = file_report(report, e.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->streams_rebuilt, 0u);
    }
    if (target() == Target::linux_stub) expect_folder_extracted(target(), plan, c.root);
}

INSTANTIATE_TEST_SUITE_P(Linux, AnyDeflatePackages, ::testing::Values(Target::linux_stub));
INSTANTIATE_TEST_SUITE_P(Wine, AnyDeflatePackages, ::testing::Values(Target::windows_stub));

} // namespace
