/*
 * Runs a chain of nested stages in memory, from the last in the list to the first, each on the
 * output of the one before. Every stage gets its own MemoryIo, while the result gathers overruns
 * across the chain and stops at the first failure.
 */
#include "builder/analysers/core/stage_trial.h"

#include <algorithm>

#include "builder/analysers/core/memory_io.h"
#include "package/format.h"

namespace {

StageFailure run_one(uint32_t type, std::span<const uint8_t> record, uint32_t instance, MemoryIo* m) {
    StageIo io = memory_stage_io(m);
    io.copy_into = memory_copy_into;
    // Fits in 32 bits because run_stage_trial rejects longer data before each run.
    const uint32_t in_total = static_cast<uint32_t>(m->in_total);
    const uint32_t size = static_cast<uint32_t>(record.size());
    const StageTypeRow* row = find_stage_type(type);
    if (!row || !row->rebuild) return {1, 0};
    const StageRun run = {in_total, record.data(), size, instance};
    return row->rebuild(&io, &run);
}

} // namespace

TrialResult run_stage_trial(std::span<const TrialStage> stages, std::span<const uint8_t> input) {
    TrialResult r;
    if (input.size() > UINT32_MAX || stages.empty()) {
        r.failure = {1, 0};
        return r;
    }
    std::vector<uint8_t> data(input.begin(), input.end());
    // For three stages i takes the values 2, 1, 0; testing before the decrement keeps the unsigned
    // index from wrapping.
    for (size_t i = stages.size(); i-- > 0;) {
        MemoryIo m;
        memory_io_input(&m, data);
        m.out.reserve(data.size());
        r.failure = run_one(stages[i].type, stages[i].record, 0, &m);
        r.overran = r.overran || m.overrun;
        // Only the innermost stage reads the caller's input, so leftovers of the later runs are
        // not recorded.
        if (i == stages.size() - 1) r.input_left = m.pos != data.size();
        if (r.failure.line) return r;
        if (m.out.size() > UINT32_MAX) {
            r.failure = {1, 0};
            return r;
        }
        // The blocks of m refer to the old data, so this must come after the last use of m.
        data = std::move(m.out);
    }
    r.output = std::move(data);
    return r;
}

bool trial_matches(std::span<const TrialStage> stages, std::span<const uint8_t> input, std::span<const uint8_t> want) {
    const TrialResult r = run_stage_trial(stages, input);
    return !r.failure.line && !r.overran && !r.input_left && r.output.size() == want.size() &&
           std::equal(r.output.begin(), r.output.end(), want.begin());
}
