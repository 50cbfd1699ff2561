// The stages that hand their streams to the worker pool: with 1 worker (the stage alone
// on its thread), 2 and 8 the same input gives the same bytes, and a damaged stream among
// good ones gives the failure of the first one in stream order.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "package/format.h"
#include "platform/platform.h"
#include "stages/core/stage_table.h"
#include "stages/core/worker_pool.h"
#include "support/memory_io.h"
#include "support/worker_fixtures.h"

namespace {

struct WorkerCase {
    const char* name;
    uint32_t type;
    std::function<StageBytes()> build;
    unsigned line; // the failure expected; 0: the stage writes want
};

const WorkerCase CASES[] = {
    {"ZipOfManyMembers", STAGE_ZIP, [] { return many_member_zip(70); }, 0},
    {"StreamListOfManyStreams", STAGE_ZIP, [] { return many_stream_list(40); }, 0},
    {"ZlibStreamsOfManyStreams", STAGE_ZLIB, [] { return many_zlib_streams(40); }, 0},
    // The local header of member 30 is read while members before it are still out.
    {"ZipMemberWithoutSignature", STAGE_ZIP, [] { return many_member_zip(70, 30); }, 457},
    // Stream 38's length is known wrong only once it is deflated; the record's missing
    // terminator is met by the stage's thread before that.
    {"StreamListWrongLengthBeforeCutRecord", STAGE_ZIP, [] { return many_stream_list(40, 38, true); }, 298},
    {"StreamListCutRecord", STAGE_ZIP, [] { return many_stream_list(40, -1, true); }, 330},
    {"ZlibTooLongBeforePatchOutside", STAGE_ZLIB, [] { return many_zlib_streams(40, 30, 32); }, 181},
    {"ZlibPatchOutsideBeforeTooLong", STAGE_ZLIB, [] { return many_zlib_streams(40, 32, 30); }, 195},
};

class StageWorkers : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override { worker_pool_set_size(0); }
};

TEST_P(StageWorkers, SameBytesAndFirstFailureWithAnyWorkerCount) {
    const WorkerCase& c = CASES[GetParam()];
    const StageBytes b = c.build();
    ASSERT_FALSE(b.input.empty());
    const StageTypeRow* row = find_stage_type(c.type);
    for (unsigned workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        worker_pool_set_size(workers);
        MemoryStageIo m;
        m.in = b.input;
        const StageIo io = m.io();
        const StageRun run = {static_cast<uint32_t>(b.input.size()), b.record.data(),
                              static_cast<uint32_t>(b.record.size()), 0};
        const StageFailure f = row->rebuild(&io, &run);
        EXPECT_EQ(f.line, c.line);
        if (c.line) continue;
        EXPECT_FALSE(m.overrun);
        EXPECT_EQ(m.pos, b.input.size());
        ASSERT_EQ(m.out.size(), b.want.size());
        EXPECT_TRUE(m.out == b.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageWorkers, ::testing::Range<size_t>(0, std::size(CASES)),
                         [](const auto& info) { return std::string(CASES[info.param].name); });

// Tasks come back in the order given even when later ones finish first: the first task
// waits until the third has run (each holds a group's worth of bytes, so each goes to a
// worker of its own).  Many small tasks go to the workers in groups, and come back in
// order too.
struct GateTask {
    PoolTask task;
    PlatEvent* wait_for = nullptr;
    PlatEvent* open = nullptr;
    int ran = 0;
};

void run_gate(PoolTask* t) {
    GateTask* g = reinterpret_cast<GateTask*>(t);
    if (g->wait_for) plat_event_wait(g->wait_for, PLAT_WAIT_INFINITE);
    if (g->open) plat_event_set(g->open);
    g->ran++;
}

TEST(WorkerPool, TakesTasksBackInTheOrderGiven) {
    constexpr uint64_t G = ORDERED_WORK_GROUP;
    worker_pool_set_size(3);
    OrderedWork w;
    ASSERT_TRUE(ordered_work_begin(&w, 4, 3 * G + G / 2));
    PlatEvent* gate = plat_event_create(true, false);
    GateTask tasks[4];
    tasks[0].wait_for = gate;
    tasks[2].open = gate;
    for (GateTask& t : tasks) t.task.run = run_gate;
    tasks[3].task.run = nullptr; // bytes between tasks: nothing to run
    // The bounds: four tasks, and 3.5 groups of bytes (a single larger task may be out
    // alone).
    EXPECT_FALSE(ordered_work_full(&w, 10 * G));
    for (int i = 0; i < 3; i++) ordered_work_give(&w, &tasks[i].task, G);
    EXPECT_TRUE(ordered_work_full(&w, G / 2 + 1));
    EXPECT_FALSE(ordered_work_full(&w, G / 2));
    ordered_work_give(&w, &tasks[3].task, 1);
    EXPECT_TRUE(ordered_work_full(&w, 1));
    for (GateTask& t : tasks) EXPECT_EQ(ordered_work_take(&w), &t.task);
    EXPECT_EQ(ordered_work_take(&w), nullptr);
    EXPECT_EQ(tasks[0].ran + tasks[1].ran + tasks[2].ran, 3);
    EXPECT_EQ(tasks[3].ran, 0);

    std::vector<GateTask> small(500);
    for (GateTask& t : small) {
        t.task.run = run_gate;
        ordered_work_give(&w, &t.task, 1000);
    }
    for (GateTask& t : small) {
        EXPECT_EQ(ordered_work_take(&w), &t.task);
        EXPECT_EQ(t.ran, 1);
    }
    ordered_work_end(&w, [](PoolTask*) { FAIL() << "nothing is left to release"; });
    plat_event_close(gate);
    worker_pool_set_size(0);
}

TEST(WorkerPool, OneWorkerMeansTheStageWorksAlone) {
    worker_pool_set_size(1);
    OrderedWork w;
    EXPECT_FALSE(ordered_work_begin(&w, 4, 1000));
    worker_pool_set_size(0);
}

} // namespace
