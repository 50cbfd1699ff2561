// The one door through which the decoded package stream enters the pipeline.
#pragma once

#include <cstdint>

#include "package/byte_stream.h"
#include "package/format.h"

// The segment table: the APOS record's data, read as (offset, type) pairs.
struct SegmentEntry {
    uint32_t offset;
    uint32_t type;
};

struct SegmentTable {
    const uint8_t* data; // owned by the APOS record
    uint32_t count;
};
extern SegmentTable g_segments;
SegmentEntry segment_entry(uint32_t i);

// Takes the APOS record's data (size bytes) as the segment table and checks what the
// scheduler relies on: offsets in ascending order and a SEG_RESUME entry after every
// stage entry.  A table that breaks either would have the scheduler cut segments of
// negative length or give a stage an input running to 4 GiB: (20, 118, 6717).  A
// SEG_FILE_START entry while a stage is open (inside its input) is refused too:
// (20, 121, 6717).
void set_segment_table(const uint8_t* data, uint32_t size);

struct PlatEvent;
// Reader and scheduler hand blocks over through these (auto-reset), created with the
// scheduler thread on the first block that goes to it.
extern PlatEvent* pipeline_data_ready; // reader to scheduler: a block is in the stream
extern PlatEvent* pipeline_data_end;   // reader to scheduler: no block will follow
extern PlatEvent* pipeline_block_done; // scheduler to reader: the block or the end is dealt with

// True when any segment entry has a type other than SEG_FILE_START.
bool pipeline_has_stages();

// One decoded block (the stream's block and pending are set): without stages it goes
// straight to the output writer; with stages it is handed to the scheduler and this
// returns once the block has been dispatched.
void pipeline_feed(OutputStream* stream);

// After the last block: lets a running scheduler finish and ends its thread (a later run
// starts a new one).  Does nothing without one.  A stage still waiting for input when
// the data has ended would leave its output cut short: (20, 660, 6717).
void pipeline_close();

// The end of the decoded stream: the scheduler finishes (its writer has the files until
// then), the writer creates the entries up to the next data file and the entries nobody
// reached are created.
void pipeline_finish(OutputStream* stream);

// After the extraction: the entries the writer has not reached yet (directories and
// empty files after the last data file, which a stage's open file held back) are
// created, so that every entry of the package exists.
void complete_output_tree(OutputStream* stream);
