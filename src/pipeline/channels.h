// The two channels of a reconstruction stage, and reading a parameter record.
//
// Every stage runs on its own thread and talks only to the scheduler: one input block
// (scheduler to stage) and one output block (stage to scheduler), each at most
// CHANNEL_BLOCK_SIZE bytes, handed back and forth by five auto-reset events.  Each side
// touches a buffer only while it owns it:
//
//   input block   stage owns it from ev_input_ready (or the thread's start: the first
//                 block is in place) until it signals ev_input_wanted;
//   output block  stage owns it from its start and from each ev_output_taken until it
//                 signals ev_output_ready.
//
// An empty input block with chained_input set marks the end of an inner stage's output.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatEvent;
struct PagedStore;
struct TaggedRecord;

constexpr uint32_t CHANNEL_BLOCK_SIZE = 0x100000;

struct StageContext {
    uint8_t* in_base;
    uint8_t* in_pos;
    uint32_t in_len;       // valid bytes in the input block
    uint8_t* out_base;
    uint8_t* out_pos;
    uint32_t out_size;     // capacity while the stage writes; bytes in the block while handed over
    uint32_t in_total;     // length of the stage's own input in the decoded stream
    uint32_t in_consumed;  // input bytes consumed so far
    char out_path[260];    // the output file, for the outermost live stage only
    uint8_t chained_input; // the input block is an inner stage's output
    PlatEvent* ev_input_wanted;
    PlatEvent* ev_input_ready;
    PlatEvent* ev_output_taken;
    PlatEvent* ev_output_ready;
    void* side_file;       // a file the stage writes beside its output, while open
    PlatEvent* ev_finished;
    uint32_t stage_type;   // the StageType the stage runs
    uint32_t instance;     // its number among the stages of that type, from 0
    TaggedRecord* record;  // its parameter record, taken off the directory for it; or null
    void* piece;           // the scheduler's piece the stage belongs to (its failures go there)
#if defined(TROV_FUZZ)
    uint8_t ending;        // the scheduler has abandoned the stage: its next wait leaves the thread
#endif
};

#if defined(TROV_FUZZ)
// Fuzz builds: after any wait of an abandoned stage (ending set), signals ev_finished and
// leaves the stage's thread (fuzz_end_thread); the scheduler frees the context then.
void channel_leave_if_ending(StageContext* ctx);
#endif

// Reads len bytes of input into dst and returns how many were copied.
//   stop_at_total: do not wait for more once the stage's own input (in_total) is
//                  consumed, nor at the end of an inner output;
//   end:           optional; set when the end of an inner stage's output was met;
//   short_at_end:  return short at that end instead of reading on.
// (67, 105) without a destination, (67, 106) without a context.
uint32_t channel_read(StageContext* ctx, void* dst, uint32_t len, bool stop_at_total, bool* end, bool short_at_end);
// Writes len bytes to the output, handing each full block to the scheduler.  Returns
// len.  (67, 176) without a source, (67, 177) without a context.
uint32_t channel_write(StageContext* ctx, const void* src, uint32_t len);
// Copies len bytes straight from the input block to the output; an empty input block
// ends it early.  Returns the bytes copied.  (67, 285) without a context.
uint32_t channel_copy(StageContext* ctx, uint32_t len);
// channel_copy's input side: the same bytes taken from the input, into dst (room for len
// bytes) instead of the output.  Returns the bytes taken.  (67, 286) without a context.
uint32_t channel_copy_into(StageContext* ctx, uint8_t* dst, uint32_t len);
// Copies through a work buffer: exactly len bytes of the stage's own input, or an
// inner stage's output up to its end.  Returns the bytes written.
uint32_t channel_copy_buffered(StageContext* ctx, uint32_t len);
// The same loop into a paged store.  (67, 218) without a store.
uint32_t channel_read_to_store(StageContext* ctx, PagedStore* store, uint32_t len);
// Hands over what the output holds (nothing is signalled when it is empty); after it the
// stage writes nothing more.  (67, 321) without a context.
void channel_flush(StageContext* ctx);

struct RecordSource {
    uint8_t* data;  // private copy of the record's data
    uint8_t* pos;
    uint32_t size;
    TaggedRecord* record; // the directory's entry while it is being copied
};

// The stage's last act: flush, close the record source (if any), signal ev_finished.
// (67, 340) without a context.
void channel_finish(StageContext* ctx, RecordSource* source);

// Copies the record (tag, instance) out of the directory and releases it there, so a
// second open finds the next such record.  (67, 28) no source, (67, 32) no such record,
// (67, 35) no memory.
void record_source_open(RecordSource* src, uint32_t tag, uint32_t instance);
// Copies up to len bytes; 0 at the end.  (67, 48) no source, (67, 49) no destination.
uint32_t record_source_read(RecordSource* src, void* dst, uint32_t len);
// The next len bytes inside the copy, or null (position unchanged) when fewer remain.
// (67, 69) no source.
const uint8_t* record_source_take(RecordSource* src, uint32_t len);
// Frees the copy.  (67, 86) no source.
void record_source_close(RecordSource* src);
