// The segment table (the APOS record): where in the decoded stream each file's data
// starts, and which stretches are the input of a reconstruction stage; and the answers the
// scheduler needs from it.
#pragma once

#include <cstdint>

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

inline bool is_stage_type(uint32_t type) { return type != SEG_FILE_START && type != SEG_RESUME; }

// Indexes the current table afresh for a run (an earlier run's table may have lain at the
// same address with the same count).
void segment_index_prepare();
// The offset of the first SEG_RESUME after the stage entry at offset (walking the table
// from its end); 0 when there is none.
uint32_t find_stage_end(uint32_t offset);
// The index among data files of the file whose bytes start at the segment offset, or
// -1 when the package has no entries.
int32_t file_index_for_offset(uint32_t offset);
void file_size_at_least(int32_t file, uint32_t count);
void file_size_set(int32_t file, uint32_t count);
