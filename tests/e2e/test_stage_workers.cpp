// The ZIP and zlib-streams stages run by the real stubs with TROV_WORKERS at 1 (each
// stage alone on its thread), 2 and 16: every count extracts the same bytes, and a
// damaged stream among good ones ends the run with the first one's code and leaves no
// file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "builder/engine/stream_layout.h"
#include "package/format.h"
#include "stages/core/stage_table.h"
#include "support/stub_runs.h"
#include "support/worker_fixtures.h"

namespace {

struct PackageCase {
    const char* name;
    uint32_t type;
    std::function<StageBytes()> build;
    unsigned wrap_every = 0;     // every n-th deflated member's data comes from a nested pass-through stage
    const char* error = nullptr; // the tail of the expected error code; null: success
};

const PackageCase CASES[] = {
    // Members of every kind, and every third deflated one's data (or its second half) the
    // output of an inner stage, which is read up to its end on the stage's thread.
    {"ZipMembersSomeFromInnerStages", STAGE_ZIP, [] { return many_member_zip(70); }, 3},
    {"StreamListOfManyStreams", STAGE_ZIP, [] { return many_stream_list(40); }},
    {"ZlibStreamsOfManyStreams", STAGE_ZLIB, [] { return many_zlib_streams(40); }},
    {"StreamListWrongLengthBeforeCutRecord", STAGE_ZIP, [] { return many_stream_list(40, 38, true); }, 0,
     ".6717.298.33.2.25021"},
    {"ZlibTooLongBeforePatchOutside", STAGE_ZLIB, [] { return many_zlib_streams(40, 30, 32); }, 0,
     ".6717.181.25.2.25021"},
};

// The stage's input, with the data of every n-th deflated member (from the second half
// of its bytes on for every other one of them) wrapped in a pass-through stage.
void lay_out_input(StreamLayout* l, const StageBytes& b, unsigned wrap_every) {
    size_t at = 0;
    size_t k = 0;
    for (const auto& [offset, len] : b.member_data) {
        if (!wrap_every || k++ % wrap_every != 0) continue;
        const size_t from = (k / wrap_every) % 2 ? offset : offset + len / 2;
        l->bytes(std::span<const uint8_t>(b.input).subspan(at, from - at));
        wrap_pass_through(l, std::span<const uint8_t>(b.input).subspan(from, offset + len - from), 1);
        at = offset + len;
    }
    l->bytes(std::span<const uint8_t>(b.input).subspan(at));
}

using StageWorkerPackages = StubCaseTest;

TEST_P(StageWorkerPackages, AnyWorkerCountExtractsTheSameBytes) {
    const PackageCase& c = CASES[std::get<1>(GetParam())];
    const StageBytes b = c.build();
    ASSERT_FALSE(b.input.empty());
    StreamLayout l;
    l.file_start();
    l.stage(c.type);
    lay_out_input(&l, b, c.wrap_every);
    l.resume();
    const uint32_t size = static_cast<uint32_t>(c.error ? 1000 : b.want.size());
    const PackagePlan plan = one_file_plan("rebuilt", size, l, {{find_stage_type(c.type)->tag, 0, b.record}});
    TempDir work;
    const std::string pkg = work / package_name(target());
    pack_plan(plan, stub_for(target()), pkg);
    for (const char* workers : {"1", "2", "16"}) {
        SCOPED_TRACE(workers);
        const std::string out = std::string("out") + workers;
        // Each failing run writes its own log.
        std::remove((work / "pkg_TROV_error.log").c_str());
        RunResult r = run_package(pkg, {"/kvt_o" + out}, work.path, {{"TROV_WORKERS", workers}});
        if (c.error) {
            EXPECT_NE(r.status, 0);
            const std::string log = error_log_text(pkg);
            EXPECT_NE(log.find(c.error), std::string::npos) << r.output << log;
            EXPECT_FALSE(exists(work / (out + "/rebuilt")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.output << error_log_text(pkg);
        const Bytes got = read_file(work / (out + "/rebuilt"));
        ASSERT_EQ(got.size(), b.want.size());
        EXPECT_TRUE(got == b.want);
    }
}

INSTANTIATE_CASES_ON_EVERY_STUB(StageWorkerPackages, CASES);

} // namespace
