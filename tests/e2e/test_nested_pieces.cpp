// Plans as trees: pieces that hold pieces, verified innermost first, laid out nested and
// extracted by both stubs.  The outer stages are pass-through stages (type 8) around the
// zlib row's own pieces, given to the engine as a table of the test's own.
#include <gtest/gtest.h>

#include "builder/analysers/core/analyser_table.h"
#include "builder/package/folder_scan.h"
#include "package/format.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

// Every piece the zlib row plans, wrapped in `depth` pass-through stages: each outer
// stage's input is its 4-byte header followed by the inner stage's output, which the
// pass-through copies up to its end.
template <unsigned depth>
void wrapped_zlib_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result) {
    zlib_plan(bytes, run, result);
    for (FilePiece& p : result->pieces) {
        for (unsigned k = 0; k < depth; k++) {
            FilePiece outer;
            outer.type = 8;
            outer.form = "wrapped";
            outer.begin = p.begin;
            outer.end = p.end;
            outer.input.assign(4, 0xEE);
            const std::span<const uint8_t> gives = bytes.subspan(p.begin, p.end - p.begin);
            outer.input.insert(outer.input.end(), gives.begin(), gives.end());
            p.begin = 4;
            p.end = 4 + gives.size();
            outer.inner.push_back(std::move(p));
            p = std::move(outer);
        }
    }
}

// As one deep, each inner piece needing the package's DLLS record (as a cabinet rebuilt
// through the system's library needs the shim).
void wrapped_needing_dlls_plan(std::span<const uint8_t> bytes, const AnalyserRun& run, AnalyserResult* result) {
    wrapped_zlib_plan<1>(bytes, run, result);
    for (FilePiece& p : result->pieces)
        for (FilePiece& q : p.inner) q.shared_record = TAG_DLLS;
}

constexpr Analyser ONE_DEEP[] = {{"wrapped", AnalyserScope::anywhere, zlib_recognise, wrapped_zlib_plan<1>}};
constexpr Analyser NEEDING_DLLS[] = {{"wrapped", AnalyserScope::anywhere, zlib_recognise, wrapped_needing_dlls_plan}};
constexpr Analyser THREE_DEEP[] = {{"wrapped", AnalyserScope::anywhere, zlib_recognise, wrapped_zlib_plan<3>}};

class NestedPieces : public StubTest<Target> {};

TEST_P(NestedPieces, InnerStagesFeedOuterOnesAndEveryFileComesOutWhole) {
    TempDir t;
    make_dirs(t / "in");
    // A stream of text in each of two files: both wraps hold.
    Bytes a = random_bytes(300, 1);
    append_bytes(&a, zlib_deflate(text_bytes(40000, 2), 6));
    append_bytes(&a, random_bytes(50, 3));
    write_file(t / "in/a.bin", a);
    write_file(t / "in/b.bin", zlib_deflate(text_bytes(25000, 4), 9));
    // Random bytes at level 1: the stream is longer than its data, so the pass-through,
    // which copies its input's length less 8, would cut the inner output short.  The
    // outer trial fails and the stretch stays plain.
    Bytes cut = random_bytes(100, 5);
    append_bytes(&cut, zlib_deflate(random_bytes(20000, 6), 1));
    write_file(t / "in/cut short.bin", cut);
    write_file(t / "in/plain.txt", text_bytes(3000, 7));

    struct Case {
        const char* name;
        std::span<const Analyser> table;
        uint32_t stages;
    };
    const Case cases[] = {{"one pass-through around each zlib stage", ONE_DEEP, 2 * 2},
                          {"three pass-through stages around each", THREE_DEEP, 2 * 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackagePlan plan;
        OptimizeOptions options;
        options.analysers = c.table;
        OptimizeReport report;
        ASSERT_TRUE(optimize_folder(t / "in", &plan, &report, options));
        const std::string text = format_optimize_report(report, true);
        EXPECT_EQ(report.stages, c.stages) << text;
        EXPECT_EQ(report.streams_rebuilt, 2u) << text;
        EXPECT_EQ(report.verify_failures, 1u) << text;
        // Type 5's records numbered in stream order; the pass-through stages have none.
        std::vector<std::pair<uint32_t, uint32_t>> records;
        for (const PackRecord& r : plan.records) records.push_back({r.tag, r.instance});
        const std::vector<std::pair<uint32_t, uint32_t>> want = {{TAG_ZLIB, 0}, {TAG_ZLIB, 1}, {TAG_APOS, 0}};
        EXPECT_EQ(records, want);

        expect_folder_extracted(target(), plan, t / "in");
    }
}

// A record that pieces need once per package goes in once, with the data the options give,
// when a piece that goes in needs it (an inner one too); a record no piece needs stays out.
TEST(SharedRecords, GoInOnceWhenAPieceThatGoesInNeedsThem) {
    TempDir t;
    make_dirs(t / "in");
    write_file(t / "in/a.bin", zlib_deflate(text_bytes(40000, 11), 6));
    write_file(t / "in/b.bin", zlib_deflate(text_bytes(25000, 12), 9));
    struct Case {
        const char* name;
        std::span<const Analyser> table;
        std::vector<std::pair<uint32_t, uint32_t>> records;
    };
    const Case cases[] = {
        {"needed by both inner pieces", NEEDING_DLLS, {{TAG_ZLIB, 0}, {TAG_ZLIB, 1}, {TAG_DLLS, 0}, {TAG_APOS, 0}}},
        {"needed by none", ONE_DEEP, {{TAG_ZLIB, 0}, {TAG_ZLIB, 1}, {TAG_APOS, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackagePlan plan;
        OptimizeOptions options;
        options.analysers = c.table;
        options.shared_records = {{TAG_INFO, 0, {9}}, {TAG_DLLS, 0, {1, 2, 3}}};
        OptimizeReport report;
        ASSERT_TRUE(optimize_folder(t / "in", &plan, &report, options));
        std::vector<std::pair<uint32_t, uint32_t>> records;
        for (const PackRecord& r : plan.records) {
            records.push_back({r.tag, r.instance});
            if (r.tag == TAG_DLLS) {
                EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
            }
        }
        EXPECT_EQ(records, c.records);
    }
}

// The trial runs the inner stage before the outer one and drops an inner piece that
// does not give back its stretch; the outer piece then holds those bytes plainly, and is
// tried that way.
TEST(NestedPieceTrial, AFailingInnerPieceLeavesItsStretchPlainInTheOuterOne) {
    const Bytes data = text_bytes(30000, 8);
    const Bytes stream = zlib_deflate(data, 6);
    Bytes file = random_bytes(20, 9);
    append_bytes(&file, stream);
    AnalyserResult zlib;
    OptimizeOptions options;
    SearchCounters counters;
    zlib_plan(file, AnalyserRun{&options, &counters, {}}, &zlib);
    ASSERT_EQ(zlib.pieces.size(), 1u);

    struct Case {
        const char* name;
        bool spoil_inner;
        bool outer_holds;
        size_t inner_left;
    };
    // Without its inner piece the pass-through would drop the stream's last 4 bytes.
    const Case cases[] = {{"inner piece right", false, true, 1}, {"inner piece wrong", true, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilePiece inner = zlib.pieces[0];
        if (c.spoil_inner) inner.input[100] ^= 1; // now gives other bytes
        FilePiece outer;
        outer.type = 8;
        outer.begin = inner.begin;
        outer.end = inner.end;
        outer.input.assign(4, 0);
        append_bytes(&outer.input, stream);
        inner.begin = 4;
        inner.end = 4 + stream.size();
        outer.inner.push_back(std::move(inner));
        EXPECT_EQ(verify_piece(&outer, std::span<const uint8_t>(file).subspan(outer.begin, outer.end - outer.begin)),
                  c.outer_holds);
        EXPECT_EQ(outer.inner.size(), c.inner_left);
        EXPECT_EQ(piece_stream_size(outer), c.inner_left ? 4 + data.size() : 4 + stream.size());
    }
}

INSTANTIATE_ON_EVERY_STUB(NestedPieces);

} // namespace
