// The input and output of a deflate rebuild, as a small table of functions.
//
// The rebuild algorithms of stage types 5 and 13 run in two places: in the stub, on a
// stage's channels, and in the package builder, which runs the very same code on the
// bytes it is about to lay out, to prove that the stub will give back the original file
// before it trusts a stream to the package.  The algorithms therefore never call the
// channels directly; they go through a StageIo, which the stub points at the channels
// (channel_stage_io) and the builder at memory.
#pragma once

#include <cstdint>

#include "pipeline/channels.h"

struct StageIo {
    void* opaque;
    // channel_read with stop_at_total clear: reads len bytes (fewer only with
    // short_at_end, at the end of an inner stage's output, which sets *end).
    uint32_t (*read)(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end);
    // channel_write: all len bytes go out.
    void (*write)(void* opaque, const uint8_t* src, uint32_t len);
    // channel_copy and channel_copy_buffered; both return the bytes copied.
    uint32_t (*copy)(void* opaque, uint32_t len);
    uint32_t (*copy_buffered)(void* opaque, uint32_t len);
    // True while the current input block is an inner stage's output.
    bool (*chained)(void* opaque);
};

// Where a rebuild failed: a line of the stage's module and the code fatal_error reports
// (0: the thread's last system error, for allocation failures).  line 0: no failure.
struct StageFailure {
    unsigned line;
    uint32_t code;
};
constexpr StageFailure STAGE_OK = {0, 0};

// A StageIo on the channels of ctx.
StageIo channel_stage_io(StageContext* ctx);
