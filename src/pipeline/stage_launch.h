// The scheduler's questions about stage types, and the stages' way to report a failure.
//
// The stage table lives above the pipeline (src/stages/core), since the stages are built
// on the channels; this header is the pipeline's side of the seam, and the stage table's
// code implements the first three functions.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct StageContext;
struct TaggedRecord;

// What a stage entry is given when the scheduler meets it in the stream.
struct StageClaim {
    uint32_t instance;    // the number of stage entries of its type met before it
    TaggedRecord* record; // its parameter record, taken off the directory; null without one
};

// Called on the scheduler thread for every stage entry, in stream order, as the entry is
// met: numbers the stage and takes its record (by the row's rule) off the directory, so
// that neither depends on when the stage's thread gets to run.  Nothing is taken for a
// type the program cannot run.
StageClaim stage_claim(uint32_t type);

// Sets ctx->stage_type and returns the procedure the stage's thread runs with ctx as its
// argument (ctx->instance and ctx->record are the claim's); null, with nothing set, for a
// type the program cannot run.
PlatThreadProc stage_launch(uint32_t type, StageContext* ctx);

// True for a type whose stage works beside its output in the extraction folder or through
// a system object (files written next to its own, a storage object): such a piece runs
// with no other piece beside it.
bool stage_runs_alone(uint32_t type);

// Implemented by the scheduler: a stage thread's failure.  Keeps the first failure of the
// stage's piece (code 0 is resolved to the thread's last error here) for the scheduler to
// report once every piece before it has been written, and never returns: the thread
// waits until the run ends.  A context of no piece reports at once.
[[noreturn]] void stage_failed(StageContext* ctx, unsigned module, unsigned line, const char* path, uint32_t code);
