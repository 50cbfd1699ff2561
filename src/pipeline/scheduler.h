// The scheduler: cuts the decoded stream along the segment table into top-level pieces,
// runs the pieces side by side (one thread per live stage, nested stages chained as one
// scheduler chains them) and has one writer thread put their output into the files in
// stream order.  scheduler.cpp says how, and what bounds the memory.
#pragma once

#include <cstdint>

#include "package/byte_stream.h"

// The pipeline entry drives the scheduler thread through these, from the section reader's
// thread.  True from scheduler_start until scheduler_close.
bool scheduler_running();
// Creates the hand-over events and starts the thread on the run's OutputStream: (20, 124).
void scheduler_start(OutputStream* stream);
// Hands the stream's block (block, pending) to the scheduler: a copy is queued for it,
// and the call waits only while the scheduler is a few blocks behind.
void scheduler_feed(const OutputStream* stream);
// No block will follow: returns once the scheduler has finished and its thread has ended.
void scheduler_close();
// After scheduler_close: true when stages were still live (waiting for input) at the end
// of the data.
bool scheduler_stages_unfinished();

#if defined(TROV_FUZZ)
// Fuzz builds, after the scheduler thread has ended: the stages the run left waiting
// (the normal build leaves them to the end of the process) leave their threads, and
// what they and their runners held is freed.
void scheduler_end_abandoned();
#endif
