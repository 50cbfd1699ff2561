// The builder's thread budget: every body runs once, loops inside loops finish, and no
// more bodies run at once than the budget allows.
#include "builder/host/build_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct BuildPool : ::testing::Test {
    void TearDown() override { build_pool_set_threads(0); }
};

TEST_F(BuildPool, NestedLoopsRunEveryBodyOnceWithinTheBudget) {
    for (unsigned budget : {1u, 2u, 5u}) {
        SCOPED_TRACE(budget);
        build_pool_set_threads(budget);
        std::atomic<unsigned> running{0}, most{0};
        std::vector<std::atomic<int>> runs(20 * 30);
        parallel_for(20, [&](size_t i) {
            parallel_for(30, [&](size_t j) {
                const unsigned now = ++running;
                for (unsigned m = most; now > m && !most.compare_exchange_weak(m, now);) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                runs[i * 30 + j]++;
                running--;
            });
        });
        for (const std::atomic<int>& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(most.load(), budget);
        if (budget > 1) {
            EXPECT_GT(most.load(), 1u); // the pool did work beside the caller
        }
    }
}

TEST_F(BuildPool, OneThreadRunsTheBodiesInOrderOnTheCaller) {
    build_pool_set_threads(1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> order;
    parallel_for(5, [&](size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

} // namespace
