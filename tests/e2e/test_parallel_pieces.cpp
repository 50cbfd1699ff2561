// Packages of many independent pieces, which the stub runs side by side: the files come
// out in order and whole, the output held in memory keeps its bound while the writer
// lags, and of several failing pieces the first in the stream is the one reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "builder/engine/stream_layout.h"
#include "package/format.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/image_fixtures.h"
#include "support/stub_target.h"

namespace {

// What a Linux run leaves in its temporary folder besides the single-instance lock.
std::vector<std::string> leftovers(const std::string& tmp) {
    std::vector<std::string> left;
    for (const std::string& n : entries_of(tmp))
        if (n.size() < 5 || n.substr(n.size() - 5) != ".lock") left.push_back(n);
    return left;
}

// A folder of files the builder turns into pieces of every kind it has for deflate data,
// of sizes from a few bytes to past a decoded block, with plain files, empty files and
// folders between them.
void make_mixed_folder(const std::string& root) {
    make_dirs(root + "/a/b");
    make_dirs(root + "/c");
    for (int i = 0; i < 36; i++) {
        const size_t size = 300 + static_cast<size_t>(i) * 997 * static_cast<size_t>(i % 7 + 1) * (i % 9 == 0 ? 12 : 1);
        const std::string dir = i % 3 == 0 ? root + "/a/b" : i % 3 == 1 ? root + "/c" : root;
        const std::string name = dir + "/f" + std::to_string(i);
        const Bytes text = text_bytes(size, static_cast<uint32_t>(i + 1));
        switch (i % 6) {
        case 0: { // a zlib stream inside other bytes
            Bytes f = bytes_of("head");
            append_bytes(&f, zlib_deflate(text, 1 + i % 9));
            append_bytes(&f, bytes_of("tail"));
            write_file(name + ".bin", f);
            break;
        }
        case 1:
            write_file(name + ".zip", make_test_zip({{"one.txt", text}, {"two.txt", text_bytes(size / 3 + 1, 99), 8, 9}}));
            break;
        case 2: { // PNG image data: rows of 16 RGB pixels, each behind its filter byte
            Bytes rows(16 * (1 + 48));
            for (size_t k = 0; k < rows.size(); k++) rows[k] = static_cast<uint8_t>(k * (i + 3));
            write_file(name + ".png", make_png({zlib_deflate(rows, 6)}));
            break;
        }
        case 3:
            write_file(name + ".txt", text);
            break;
        case 4:
            write_file(name + ".dat", random_bytes(size / 2 + 1, static_cast<uint32_t>(i)));
            break;
        default:
            write_file(name + ".empty", {});
            break;
        }
    }
}

RunResult pack_with_trov_pack(const std::string& folder, const std::string& out, const std::string& stub,
                              const std::vector<std::string>& options) {
    std::vector<std::string> argv = {TROV_PACK, folder, "-o", out, "--stub", stub, "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_process(argv, ".");
}

class ParallelPieces : public StubTest<Target> {
protected:
    bool windows() const { return ::windows(target()); }
    std::string stub() const { return stub_for(target()); }
    std::string pkg_name() const { return package_name(target()); }
};

TEST_P(ParallelPieces, ManyPiecesOfEveryKindComeOutInOrder) {
    TempDir src;
    make_mixed_folder(src.path);
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"every stream the builder finds", {}},
        {"every file in two nested stages", {"--wrap", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const std::string pkg = work / pkg_name();
        RunResult b = pack_with_trov_pack(src.path, pkg, stub(), c.options);
        ASSERT_EQ(b.status, 0) << b.output;
        RunResult list = run_process({TROV_UNPACK, pkg}, work.path);
        ASSERT_EQ(list.status, 0) << list.output;
        // Not a plain package: pieces of several kinds.
        if (c.options.empty()) {
            for (const char* stage : {"zlib streams", "ZIP archive", "PNG"})
                EXPECT_NE(list.output.find(stage), std::string::npos) << stage << "\n" << list.output;
        } else {
            EXPECT_NE(list.output.find("pass-through"), std::string::npos) << list.output;
        }
        RunResult r = run_package(pkg, {"/kvt_oout"}, work.path);
        ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
        EXPECT_EQ(tree_differences(describe_tree(src.path), describe_tree(work / "out")), "");
        if (!windows()) {
            EXPECT_TRUE(leftovers(work / ".tmp").empty());
        }
    }
}

// A stream of pieces, each failing or not; the first in stream order must be reported,
// whichever fails first in time.
struct FailureCase {
    const char* name;
    std::function<PackagePlan()> plan;
    const char* code; // the error code's tail as the log gives it
};

void add_file(PackagePlan* plan, const std::string& name, uint32_t size) {
    PackEntry e;
    e.name = name;
    e.attributes = 0x20;
    e.size = size;
    e.time = 130000000000000000ull + plan->entries.size() * 10000000ull;
    plan->entries.push_back(e);
}

// A piece whose stage fails at once: a PNG stage without its record.
void quick_failure(StreamLayout* l) {
    l->stage(STAGE_PNG);
    l->bytes(text_bytes(100, 3));
    l->resume();
}

// A piece that fails late: a pass-through stage over a few blocks, with a zlib stage
// without its record at the end of them, which starts only when they have gone through.
void late_failure(StreamLayout* l) {
    l->stage(STAGE_PASS_THROUGH);
    l->bytes(bytes_of("HEAD"));
    l->bytes(text_bytes(3 * DECODED_BLOCK + 1000, 5));
    l->stage(STAGE_ZLIB);
    l->bytes(text_bytes(100, 6));
    l->resume();
    l->bytes(bytes_of("TAIL"));
    l->resume();
}

void good_piece(StreamLayout* l, const Bytes& data) { wrap_pass_through(l, data, 1); }

PackagePlan failing_plan(bool late_first) {
    PackagePlan plan;
    StreamLayout l;
    for (int i = 0; i < 4; i++) {
        const Bytes d = text_bytes(20000 + 5000 * i, static_cast<uint32_t>(i));
        add_file(&plan, "good" + std::to_string(i), static_cast<uint32_t>(d.size()));
        l.file_start();
        good_piece(&l, d);
    }
    if (late_first) {
        add_file(&plan, "late", 1);
        l.file_start();
        late_failure(&l);
    }
    for (int i = 0; i < 8; i++) {
        add_file(&plan, "quick" + std::to_string(i), 1);
        l.file_start();
        quick_failure(&l);
    }
    plan.stream = l.stream;
    plan.records.push_back(l.apos_record());
    return plan;
}

TEST_P(ParallelPieces, TheFirstFailureInTheStreamIsTheOneReported) {
    const FailureCase cases[] = {
        {"a piece that fails late before pieces that fail at once", [] { return failing_plan(true); },
         ".6717.211.25.2.25021"},
        {"pieces that fail at once after good ones", [] { return failing_plan(false); }, ".6717.205.27.2.25021"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        const std::string pkg = work / pkg_name();
        pack_plan(c.plan(), stub(), pkg);
        RunResult r = run_package(pkg, {"/kvt_oout"}, work.path);
        EXPECT_EQ(r.status, 6717 & 0xFF) << r.output;
        const std::string log = error_log_text(pkg);
        EXPECT_NE(log.find(c.code), std::string::npos) << log << r.output;
        EXPECT_FALSE(exists(work / "out")) << "the extraction folder the run made is left behind";
        if (!windows()) {
            EXPECT_TRUE(leftovers(work / ".tmp").empty());
        }
    }
}

INSTANTIATE_ON_EVERY_STUB(ParallelPieces);

// The Linux stub's test aid holds the writer back until nothing else can go on, so the
// pieces produce far faster than it writes: what they hold in memory must stay within
// the bound (the limit behind the first piece, as much for the first piece, and a block
// for each piece that runs and for the scheduler), the rest goes to the paged store, and
// the files still come out whole and in order, with nothing left in the temporary folder.
TEST(ParallelPiecesMemory, AWriterFarSlowerThanThePiecesKeepsTheBound) {
    TempDir src;
    for (int i = 0; i < 24; i++)
        write_file(src / ("f" + std::to_string(i)), text_bytes(150000 + 7919 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
    TempDir work;
    RunResult b = pack_with_trov_pack(src.path, work / "pkg", linux_stub(), {"--wrap", "1"});
    ASSERT_EQ(b.status, 0) << b.output;
    struct Case {
        uint64_t limit;
        uint32_t running;
    };
    for (const Case& c : {Case{512u << 10, 4}, Case{1u << 20, 1}, Case{0, 3}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " bytes, " + std::to_string(c.running) + " running");
        const std::string out = "out" + std::to_string(c.limit) + "_" + std::to_string(c.running);
        auto env = linux_run_env(work.path);
        env["TROV_TEST_PIPELINE"] = std::to_string(c.limit) + "," + std::to_string(c.running);
        RunResult r = run_package(work / "pkg", {"/kvt_o" + out}, work.path, env);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(tree_differences(describe_tree(src.path), describe_tree(work / out)), "");
        unsigned long long held = 0, spilled = 0;
        const size_t at = r.output.find("pipeline: at most");
        ASSERT_NE(at, std::string::npos) << r.output;
        ASSERT_EQ(std::sscanf(r.output.c_str() + at, "pipeline: at most %llu bytes held in memory, %llu bytes spilled", &held,
                              &spilled),
                  2)
            << r.output;
        const uint64_t head = c.limit < (4u << 20) ? c.limit : (4u << 20);
        EXPECT_LE(held, c.limit + head + (c.running + 1) * uint64_t{DECODED_BLOCK});
        EXPECT_GT(spilled, 0u) << "the pieces behind the first spilled nothing";
        EXPECT_TRUE(leftovers(work / ".tmp").empty());
    }
}

} // namespace

namespace {

// The whole process, not only the pipeline's queue: a package whose pieces produce output
// far faster than the writer takes it (the test aid holds the writer back, with the
// default bound behind the first piece and as many pieces running as the stub runs by
// default) stays within its dictionaries and 128 MiB, however much it spills, and the
// files come out whole.
TEST(ParallelPiecesMemory, ProcessStaysWithinTheDictionariesAndTheBoundWhenTheWriterIsSlow) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine are not the program's";
#endif
    TempDir src;
    // 64 files of 2.5 MiB of text: 160 MiB of output, more than the bound, from a small
    // package.  Level 0: the fastest build, dictionaries of 64 KiB.
    for (int i = 0; i < 64; i++)
        write_file(src / ("f" + std::to_string(i)), text_bytes((5u << 19) + 4099 * static_cast<size_t>(i), static_cast<uint32_t>(i)));
    TempDir work;
    RunResult b = pack_with_trov_pack(src.path, work / "pkg", linux_stub(), {"--wrap", "1", "-0"});
    ASSERT_EQ(b.status, 0) << b.output;
    auto env = linux_run_env(work.path);
    env["TROV_TEST_PIPELINE"] = std::to_string(32u << 20) + ",64";
    RunResult r = run_package(work / "pkg", {"/kvt_oout"}, work.path, env);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(tree_differences(describe_tree(src.path), describe_tree(work / "out")), "");
    unsigned long long held = 0, spilled = 0, resident = 0;
    const size_t at = r.output.find("pipeline: at most");
    ASSERT_NE(at, std::string::npos) << r.output;
    ASSERT_EQ(std::sscanf(r.output.c_str() + at,
                          "pipeline: at most %llu bytes held in memory, %llu bytes spilled, peak resident %llu bytes", &held,
                          &spilled, &resident),
              3)
        << r.output;
    EXPECT_GT(spilled, 64ull << 20) << "the writer was not held back";
    EXPECT_GT(resident, 0u);
    EXPECT_LE(resident, 3 * (64ull << 10) + (128ull << 20)) << r.output;
    EXPECT_TRUE(leftovers(work / ".tmp").empty());
}

} // namespace
