// The scheduler: cuts the decoded stream along the segment table into top-level pieces,
// runs the pieces side by side (one thread per live stage, nested stages chained as one
// scheduler chains them) and has one writer thread put their output into the files in
// stream order.  scheduler.cpp says how, and what bounds the memory.
#pragma once

#include <cstdint>

#include "pipeline/channels.h"

struct PlatThread;

// One live stage.
struct StageNode {
    StageContext* ctx;
    uint32_t stage_type;
    PlatThread* thread;        // unused: stages run on pooled worker threads
    uint8_t waiting_for_input; // asked for input that has not been placed yet
    uint8_t output_pending;    // (not outermost) an output block waits for the enclosing stage
    uint32_t start_offset;
    uint32_t end_offset;       // the first SEG_RESUME after its entry
    uint8_t inner_done;        // the stage nested in it has finished
    StageNode* parent;         // receives its output; null for the outermost
    uint32_t entry_index;
    uint32_t bytes_fed;        // input placed since its last output hand-over (progress)
};

constexpr uint32_t MAX_LIVE_STAGES = 21; // three events each, and the piece's, in one wait of at most 64

// The scheduler thread's procedure; its argument is the run's OutputStream.
unsigned scheduler_thread(void* output_stream);
// After the scheduler thread has ended: true when stages were still live (waiting for
// input) at the end of the data.
bool scheduler_stages_unfinished();

#if defined(TROV_FUZZ)
// Fuzz builds, after the scheduler thread has ended: the stages the run left waiting
// (the normal build leaves them to the end of the process) leave their threads, and
// what they and their runners held is freed.
void scheduler_end_abandoned();
#endif

// The offset of the first SEG_RESUME after the stage entry at offset (walking the table
// from its end); 0 when there is none.
uint32_t find_stage_end(uint32_t offset);
// The index among data files of the file whose bytes start at the segment offset, or
// -1 when the package has no entries.
int32_t file_index_for_offset(uint32_t offset);
void file_size_at_least(int32_t file, uint32_t count);
void file_size_set(int32_t file, uint32_t count);
