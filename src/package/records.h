// Tagged records and the record directory.
//
// The directory owns every record of the package.  Records are consumed: a reader that
// is done with its record releases it, and a later lookup finds the next one of that
// tag and instance, if any.  Stage threads look up and release their own records while
// the main thread reads options, so every operation takes the directory's lock.
#pragma once

#include <cstdint>

#include "common/grow_array.h"

struct TaggedRecord {
    uint32_t tag;
    uint32_t instance;
    uint32_t size;  // data length
    uint8_t* data;  // heap copy of the data (an empty block for size 0)
};

struct RecordDirectory {
    GrowArray records; // TaggedRecord*, in package order
};

extern RecordDirectory g_records;

// The first record with the tag, or null.
TaggedRecord* find_record(RecordDirectory* dir, uint32_t tag);
// The first record with the tag and instance, or null.
TaggedRecord* find_record_instance(RecordDirectory* dir, uint32_t tag, uint32_t instance);
// Removes the first record with the tag and instance from the directory, if there is
// one, and frees its data; then frees `record` (the one the caller looked up).
void release_record(RecordDirectory* dir, uint32_t tag, uint32_t instance, TaggedRecord* record);
// Takes record off the directory without freeing it: the caller owns it from now on and
// frees it with free_detached_record.  Nothing happens when it is not listed.
void detach_record(RecordDirectory* dir, TaggedRecord* record);
void free_detached_record(TaggedRecord* record);
// Appends a record (the directory takes ownership).
void add_record(RecordDirectory* dir, TaggedRecord* record);
// Frees every record, last first, each record's data before the record.
void release_all_records(RecordDirectory* dir);
