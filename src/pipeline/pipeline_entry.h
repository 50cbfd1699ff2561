// The one door through which the decoded package stream enters the pipeline.
#pragma once

#include <cstdint>

#include "package/byte_stream.h"

// The segment table: the APOS record's data, read as (offset, type) pairs.
struct SegmentEntry {
    uint32_t offset;
    uint32_t type;
};
enum : uint32_t { SEG_FILE_START = 0, SEG_RESUME = 30 };

struct SegmentTable {
    const uint8_t* data; // owned by the APOS record
    uint32_t count;
};
extern SegmentTable g_segments;
SegmentEntry segment_entry(uint32_t i);

// True when any segment entry has a type other than SEG_FILE_START.
bool pipeline_has_stages();

// One decoded block (the stream's block and pending are set): without stages it goes
// straight to the output writer; with stages it is handed to the scheduler and this
// returns once the block has been dispatched.
void pipeline_feed(OutputStream* stream);

// After the last block: lets a running scheduler finish.  Does nothing without one.
void pipeline_close();
