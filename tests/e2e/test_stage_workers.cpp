// The ZIP and zlib-streams stages run by the real stubs with TROV_WORKERS at 1 (each
// stage alone on its thread), 2 and 16: every count extracts the same bytes, and a
// damaged stream among good ones ends the run with the first one's code and leaves no
// file behind.
#include <gtest/gtest.h>

#include <functional>

#include "builder/stream_layout.h"
#include "package/format.h"
#include "stages/core/stage_table.h"
#include "support/e2e_support.h"
#include "support/worker_fixtures.h"

namespace {

enum class Target { linux_stub, windows_stub };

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

class StageWorkerPackages : public ::testing::TestWithParam<std::tuple<Target, size_t>> {
protected:
    void SetUp() override {
        if (std::get<0>(GetParam()) == Target::windows_stub && !wine_available())
            GTEST_SKIP() << "no Windows build or no wine";
    }
};

TEST_P(StageWorkerPackages, AnyWorkerCountExtractsTheSameBytes) {
    const auto [target, index] = GetParam();
    const PackageCase& c = CASES[index];
    const StageBytes b = c.build();
    ASSERT_FALSE(b.input.empty());
    StreamLayout l;
    l.file_start();
    l.stage(c.type);
    lay_out_input(&l, b, c.wrap_every);
    l.resume();
    PackagePlan plan;
    PackEntry e;
    e.name = "rebuilt";
    e.attributes = 0x20;
    e.size = static_cast<uint32_t>(c.error ? 1000 : b.want.size());
    e.time = 130000000000000000ull;
    plan.entries.push_back(e);
    plan.stream = l.stream;
    plan.records.push_back({find_stage_type(c.type)->tag, 0, b.record});
    plan.records.push_back(l.apos_record());

    TempDir work;
    const bool windows = target == Target::windows_stub;
    const std::string pkg = work / (windows ? "pkg.exe" : "pkg");
    pack_plan(plan, windows ? win32_stub() : linux_stub(), pkg);
    for (const char* workers : {"1", "2", "16"}) {
        SCOPED_TRACE(workers);
        const std::string out = std::string("out") + workers;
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

std::string case_name(const ::testing::TestParamInfo<std::tuple<Target, size_t>>& info) {
    return CASES[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Linux, StageWorkerPackages,
                         ::testing::Combine(::testing::Values(Target::linux_stub),
                                            ::testing::Range<size_t>(0, std::size(CASES))),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Wine, StageWorkerPackages,
                         ::testing::Combine(::testing::Values(Target::windows_stub),
                                            ::testing::Range<size_t>(0, std::size(CASES))),
                         case_name);

} // namespace
