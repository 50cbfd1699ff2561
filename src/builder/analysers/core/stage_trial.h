// Running the stub's own rebuild code on memory, as the builder does before it trusts a
// stage with a file's bytes, and as the tests do to look at a stage's result.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "stages/core/stage_table.h"

// One stage of a trial: its type and its record's data.  Trials nest: the input of the
// first stage is the output of the second, and so on; the last one reads the input.
struct TrialStage {
    uint32_t type;
    std::span<const uint8_t> record;
};

struct TrialResult {
    StageFailure failure = STAGE_OK; // of the first stage that failed
    std::vector<uint8_t> output;     // what the outermost stage wrote
    bool overran = false;            // a stage read past its input
    bool input_left = false;         // the innermost stage left input unread
};

// Runs the stages over input through their stage-table rebuilds, scratch stores in memory.
// A type without a rebuild fails with line 1.
TrialResult run_stage_trial(std::span<const TrialStage> stages, std::span<const uint8_t> input);

// True when the trial succeeds, reads exactly its input and gives exactly want.
bool trial_matches(std::span<const TrialStage> stages, std::span<const uint8_t> input, std::span<const uint8_t> want);
