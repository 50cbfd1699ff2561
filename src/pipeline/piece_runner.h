// A top-level piece's runner: the thread that moves blocks between the piece's nested
// stages as one scheduler does, taking the piece's input chunks from its queue and
// putting the outermost stage's output into the piece's place in the ordered output.
#pragma once

#include <cstdint>

#include "pipeline/channels.h"

struct PlatThread;
struct Piece;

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

// Starts the piece's runner on a kept thread: (20, 436) no memory, (20, 336) no thread.
void start_runner(Piece* p);

// Entry index of each data file, for the stages' out_path; built before the first runner
// starts and only read after.
void build_data_file_entries();

// Set when a piece's data ended with a stage still waiting for input.
extern bool g_stages_unfinished;

#if defined(TROV_FUZZ)
// The stages the run left waiting leave their threads, and what they and their runners
// held is freed.
void runners_end_abandoned();
#endif
