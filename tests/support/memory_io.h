// The builder's memory StageIo (builder/analysers/core/memory_io.h) over a byte vector,
// for the stages' unit tests: input from `in`, output into `out`.  Reading past the input
// is remembered in `overrun` (the stub would take the next segment's bytes there, or wait
// for ever); `pos` is how far the stage has read.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/analysers/core/memory_io.h"

struct MemoryStageIo : MemoryIo {
    std::vector<uint8_t> in;

    // The StageIo over in as it is now.
    StageIo io() {
        memory_io_input(this, in);
        StageIo io = memory_stage_io(this);
        io.copy_into = memory_copy_into;
        return io;
    }
};
