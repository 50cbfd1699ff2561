// trov-pack's refusals: each names what is wrong and leaves no output file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"

namespace {

struct Refusal {
    const char* name;
    std::function<void(const TempDir& t)> make; // prepares t/"in" (and maybe a stub)
    std::vector<std::string> extra_args;        // "@" stands for the temporary folder
    const char* output;                         // relative to the temporary folder
    const char* message;                        // part of what trov-pack says
};

TEST(TrovPack, Refusals) {
    const Refusal cases[] = {
        {"missing folder", [](const TempDir&) {}, {}, "out", "in: No such file or directory"},
        {"unreadable folder",
         [](const TempDir& t) {
             make_dirs(t / "in/locked");
             chmod((t / "in/locked").c_str(), 0);
         },
         {}, "out", "cannot read the folder"},
        {"name Windows does not allow", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/a?b", "x"); },
         {}, "out", "'?'"},
        {"device name", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/aux.txt", "x"); }, {}, "out",
         "device name"},
        {"name ending in a dot", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/trail.", "x"); }, {},
         "out", "ends with a space or a dot"},
        {"path too long to extract",
         [](const TempDir& t) {
             std::string deep = t / "in";
             for (int i = 0; i < 5; i++) deep += "/" + std::string(50, 'd');
             make_dirs(deep);
         },
         {}, "out", "too long to extract"},
        {"file of 4 GiB",
         [](const TempDir& t) {
             make_dirs(t / "in");
             int fd = open((t / "in/huge").c_str(), O_CREAT | O_WRONLY, 0644);
             ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0); // sparse: costs no disk
             close(fd);
         },
         {}, "out", "4 GiB"},
        {"output inside the folder", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); }, {},
         "in/out", "inside the folder"},
        {"stub holding a marker",
         [](const TempDir& t) {
             make_dirs(t / "in");
             write_text(t / "in/f", "x");
             // A stub that carries a whole package already holds both markers.
             pack_folder(t / "in", linux_stub(), t / "marked_stub");
         },
         {"--stub", "@/marked_stub"}, "out", "holds a package marker"},
        {"bad record tag", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--record", "TOOLONG=x"}, "out", "is not a tag"},
        {"cabinet record past what the stage can name", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--record", "CAB\\0:65536=x"}, "out", "instance is at most 65535"},
        {"names differing only in case (Windows package)",
         [](const TempDir& t) {
             make_dirs(t / "in/doc");
             write_text(t / "in/doc/Index.html", "a");
             write_text(t / "in/doc/index.html", "b");
         },
         {}, "out.exe", "doc/Index.html and doc/index.html: the names differ only in case"},
        {"folders differing only in case, beyond ASCII",
         [](const TempDir& t) {
             make_dirs(t / "in/\xc3\x89t\xc3\xa9");  // Été
             make_dirs(t / "in/\xc3\xa9T\xc3\x89");  // éTÉ
         },
         {}, "out.exe", "differ only in case"},
        {"unknown option", [](const TempDir& t) { make_dirs(t / "in"); }, {"--frobnicate"}, "out", "unknown option"},
        {"unknown analyser", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--no-optimize=zip,png-ish"}, "out", "no analyser is called \"png-ish\" (analysers: string-table, szdd, zip, png, gif, compound, chm, cabinet, gzip, zlib"},
        {"level out of range", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--level", "10"}, "out", "--level takes a number from 0 to 9, not 10"},
        {"level not a number", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--level", "max"}, "out", "--level takes a number from 0 to 9, not max"},
        {"level without its number", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--level"}, "out", "--level needs a number"},
        {"two-digit level switch", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"-12"}, "out", "no level -12: the levels are -0 to -9"},
        {"empty analyser name", [](const TempDir& t) { make_dirs(t / "in"); write_text(t / "in/f", "x"); },
         {"--no-optimize=zip,"}, "out", "no analyser is called \"\""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads every folder whatever its permissions say.
        if (geteuid() == 0 && std::string(c.name) == "unreadable folder") continue;
        TempDir t;
        c.make(t);
        std::vector<std::string> argv = {TROV_PACK, "-q", t / "in", "-o", t / c.output};
        for (std::string a : c.extra_args) {
            if (a[0] == '@') a = t.path + a.substr(1);
            argv.push_back(a);
        }
        RunResult r = run_process(argv, t.path);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(exists(t / c.output)) << "a refused build left an output file";
        chmod((t / "in/locked").c_str(), 0755);
    }
}

// Names that differ only in case are refused for Windows packages only (see Refusals); a
// Linux package keeps both, and names that Windows' simple case mapping keeps apart
// ("ß" has no one-letter capital) go into a Windows package too.
TEST(TrovPack, CaseOnlyDifferencesAreKeptWhereTheSystemCanHoldThem) {
    TempDir t;
    make_dirs(t / "in");
    write_text(t / "in/Index.html", "upper");
    write_text(t / "in/index.html", "lower");
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_package(t / "setup", {"/kvt_o" + t / "out"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");

    make_dirs(t / "in2");
    write_text(t / "in2/stra\xc3\x9f" "e.txt", "sharp s");
    write_text(t / "in2/STRASSE.txt", "double s");
    r = run_process({TROV_PACK, "-q", t / "in2", "-o", t / "setup2.exe", "--stub", linux_stub()}, t.path);
    EXPECT_EQ(r.status, 0) << r.output;
}

// A builder without the system's storage object keeps compiled help files plain and
// says so once, however many there are.
TEST(TrovPack, SaysOnceWhyCompiledHelpFilesStayPlain) {
    TempDir t;
    make_dirs(t / "in");
    for (const char* name : {"in/a.chm", "in/b.chm"}) {
        std::vector<uint8_t> chm = text_bytes(4000, 7);
        const uint8_t head[8] = {'I', 'T', 'S', 'F', 3, 0, 0, 0};
        std::copy(std::begin(head), std::end(head), chm.begin());
        write_file(t / name, chm);
    }
    RunResult r = run_process({TROV_PACK, "-v", t / "in", "-o", t / "setup"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("chm: 0 of 2 files rebuilt"), std::string::npos) << r.output;
    const size_t said = r.output.find("compiled help files stay plain");
    EXPECT_NE(said, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("compiled help files stay plain", said + 1), std::string::npos) << r.output;
    r = run_package(t / "setup", {"/kvt_o" + t / "out"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
}

TEST(TrovPack, BuildsAndRunsWithRecords) {
    TempDir t;
    make_dirs(t / "in/sub");
    write_text(t / "in/sub/readme.txt", "packed by trov-pack\n");
    RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", t / "setup", "--record", "DELD=", "--dict", "16"},
                              t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    // DELD without a setup program to start changes nothing: the files stay.
    r = run_package(t / "setup", {"/kvt_o" + t / "out"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
}

// --no-optimize=NAME turns single analysers off and -v says what each did; every package
// gives back the folder as it is.
TEST(TrovPack, TurnsSingleAnalysersOff) {
    TempDir t;
    make_dirs(t / "in");
    write_file(t / "in/a.zip", make_test_zip({{"x.txt", text_bytes(30000, 1)}}, {.streaming = true}));
    write_file(t / "in/b.bin", zlib_deflate(text_bytes(30000, 2), 9));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> said;     // parts of the -v output
        std::vector<std::string> not_said;
    };
    const Case cases[] = {
        {"all on", {},
         {"a.zip: ZIP, 1 of 1", "[zip]", "b.bin: zlib streams, 1 of 1", "[zlib]", "analyser zip: 1 pieces in 1 files",
          "analyser zlib: 1 pieces in 1 files"},
         {": off"}},
        {"ZIP off", {"--no-optimize=zip"},
         {"analyser zip: off", "b.bin: zlib streams, 1 of 1", "analyser zlib: 1 pieces in 1 files"},
         {"a.zip: ZIP"}},
        {"both off", {"--no-optimize=zlib,zip"}, {"analyser zip: off", "analyser zlib: off", "0 of 0 streams"},
         {"[zip]", "[zlib]"}},
        {"all off", {"--no-optimize"}, {}, {"analyser", "streams rebuilt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir w;
        std::vector<std::string> argv = {TROV_PACK, "-v", t / "in", "-o", w / "setup"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_process(argv, w.path);
        ASSERT_EQ(r.status, 0) << r.output;
        for (const std::string& part : c.said) EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
        for (const std::string& part : c.not_said) EXPECT_EQ(r.output.find(part), std::string::npos) << part << "\n" << r.output;
        r = run_package(w / "setup", {"/kvt_o" + w / "out"}, w.path);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(w / "out")), "");
    }
}

TEST(TrovStage, RunsOneStageAndReportsItsErrors) {
    TempDir t;
    std::vector<uint8_t> input(3 * 1048576 + 77);
    for (size_t i = 0; i < input.size(); i++) input[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    write_file(t / "in", input);
    RunResult r = run_process({TROV_STAGE, "8", t / "in", t / "out"}, t.path, linux_run_env(t.path));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> want(input.begin() + 4, input.end() - 4);
    EXPECT_TRUE(read_file(t / "out") == want);

    r = run_process({TROV_STAGE, "99", t / "in", t / "out2"}, t.path, linux_run_env(t.path));
    EXPECT_EQ(r.status, 1413 & 0xFF);
    EXPECT_NE(r.output.find(".1413.332.20.2.25021"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(t / "out2"));
}

} // namespace

// The same folder and options give the same package bytes whatever the number of
// analysis threads and however often it is built: no build times, no thread-order
// effects, no uninitialised bytes.  The folder has many files with streams to find, so
// that threads finish in different orders from run to run.
TEST(TrovPack, PackagesAreReproducible) {
    TempDir t;
    make_dirs(t / "in/sub");
    for (uint32_t i = 0; i < 12; i++) {
        const std::string n = std::to_string(i);
        write_file(t / ("in/a" + n + ".zip"),
                   make_test_zip({{"x.txt", text_bytes(6000 + 997 * i, i)}, {"y.bin", random_bytes(2000, i)}}));
        write_file(t / ("in/sub/z" + n + ".bin"), zlib_deflate(text_bytes(5000 + 131 * i, 100 + i), 1 + i % 9));
        write_text(t / ("in/sub/t" + n + ".txt"), std::string(100 + i, 'a' + i % 26));
    }
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "8", "8", "3"}) {
        SCOPED_TRACE(threads);
        const std::string out = t / (std::string("setup-") + threads);
        RunResult r = run_process({TROV_PACK, "-q", t / "in", "-o", out, "--threads", threads}, t.path);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<uint8_t> bytes = read_file(out);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "the package differs from the one built with one thread";
    }
    RunResult r = run_package(t / "setup-3", {"/kvt_o" + t / "out"}, t.path);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(t / "in"), describe_tree(t / "out")), "");
}

TEST(TrovPack, SaysItsVersion) {
    RunResult r = run_process({TROV_PACK, "--version"}, ".");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("trov-pack ", 0), 0u) << r.output;
    r = run_process({TROV_PACK, "--help"}, ".");
    EXPECT_EQ(r.output.rfind("Usage: trov-pack [options]", 0), 0u) << r.output;
}
