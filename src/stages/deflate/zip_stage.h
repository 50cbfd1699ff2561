// Stage type 13: ZIP archives, or a list of raw deflate streams.
//
// The record (tag 13, instance = the number of type-13 stages started before this one)
// starts with a mode byte.
//
// Stream list (mode != 0): descriptors up to a terminator.  For each: prefix_len bytes
// copied, then the stream (deflated from data_len input bytes when compressed_len > 0,
// which must then be its exact length; else data_len bytes copied), then suffix_len bytes
// copied.  The terminator's suffix_len is the tail copied at the end.
//
// ZIP (mode 0): member_count (16 bits) and directory_index (member_count 16-bit values:
// for local member i, its entry's position in the central directory), then one
// descriptor per member and the terminator.  The input holds each member's local header
// (prefix_len bytes) and its data, uncompressed for deflated members; then the central
// directory and end record (the terminator's suffix_len bytes).  Deflated members are
// written the way streaming ZIP writers write them: bit 3 set in the local header, CRC
// and sizes zero there, and a 16-byte data descriptor (signature 0x08074B50, CRC-32,
// compressed size, uncompressed size) after the data.  Copied members keep their header
// as it is.  The central directory gets each member's CRC, sizes and new local-header
// offset, and the end record the directory's offset.
//
// Descriptor (24 bytes, little-endian):
//    0  4  prefix_len          stream list: bytes copied before; ZIP: local header length
//    4  4  data_len            uncompressed length
//    8  4  compressed_len      signed; > 0 deflated (stream list: its exact length)
//   12  4  suffix_len          bytes copied after; in the terminator the tail (stream
//                              list) or the central directory and end record (ZIP)
//   16  1  flags               bits 3-0 level, bit 4 memory level 8 (else 9), bit 5
//                              block truncation, bit 6 memory level + 16
//   17  3  reserved
//   20  4  end_match_distance  passed to the encoder
// Terminators: stream list: compressed_len 0xFFFFFFFF and prefix_len 0xFFFFFFFF; ZIP:
// data_len 0xFFFFFFFF or prefix_len 0xFFFFFFFF.
//
// Failures (module 33; code 0 for allocations, else 6717 unless noted):
//   512 state, 522 / 523 / 524 input, output, header buffer;
//   175 encoder set-up; 287 an encoder call returns other than 0, 1 or -5; 298 stream
//   list: deflated length or input length differs from the descriptor; 378 output
//   buffer cannot grow for the central directory; 414 no end record where expected;
//   431 directory_index; 457 a local header without its signature; and, where a record
//   would otherwise lead the stub outside its buffers: 330 the record ends before the
//   terminator, 405 a central-directory entry runs past the bytes read, 407 a
//   directory_index value or member count that does not match the directory's entries,
//   460 a local header longer than the header buffer, 379 a local header or central
//   directory that runs past the input (the builder's memory trial only: the stub's
//   channels never come back short).  The record itself: (67, 32, 6702), from
// the stage thread.
#pragma once

#include <cstdint>

#include "common/grow_array.h"
#include "stages/core/stage_table.h"
#include "stages/deflate/zip_format.h"

constexpr uint32_t ZIP_WINDOW_SIZE = 0x200000;  // input and output windows of a member
constexpr uint32_t ZIP_HEADER_BUFFER = 0x80000; // bounds a member's local header
constexpr uint32_t STREAM_DESCRIPTOR_SIZE = 24;
constexpr uint32_t MEMBER_RECORD_SIZE = 16;     // laid out as a ZIP data descriptor
constexpr uint32_t ZIP_TERMINATOR = 0xFFFFFFFF;

struct StreamDescriptor {
    uint32_t prefix_len;
    uint32_t data_len;
    int32_t compressed_len;
    uint32_t suffix_len;
    uint8_t flags;
    uint32_t end_match_distance;
};

inline int descriptor_level(uint8_t flags) { return flags & 15; }
inline int descriptor_mem_level(uint8_t flags) { return ((flags & 0x10) ? 8 : 9) + ((flags & 0x40) ? 16 : 0); }
inline uint8_t descriptor_truncate(uint8_t flags) { return (flags >> 5) & 1; }
// The flags for a level and one of the memory levels 8, 9, 24 and 25.
inline uint8_t descriptor_flags(int level, int mem_level, bool truncate) {
    return static_cast<uint8_t>((level & 15) | ((mem_level & 15) == 8 ? 0x10 : 0) | (truncate ? 0x20 : 0) |
                                (mem_level > 16 ? 0x40 : 0));
}

void parse_stream_descriptor(const uint8_t* p, StreamDescriptor* d);
// Writes the 24 bytes of d (reserved bytes zero).
void put_stream_descriptor(const StreamDescriptor* d, uint8_t* out);

// Items of varying length back to back in one heap block, found by their start offsets.
// A failed allocation ends the run (10, 783).
struct BytePool {
    uint8_t* block;
    uint32_t used;
    uint32_t count;
    uint32_t capacity;
    GrowValueArray offsets;
};
void byte_pool_add(BytePool* pool, const void* item, uint32_t len);
// Item i (i < count).
const uint8_t* byte_pool_item(const BytePool* pool, uint32_t i);
void byte_pool_free(BytePool* pool);

// The state of one type-13 rebuild; zero-filled before use.
struct ZipRebuild {
    RecordSource source;
    uint8_t* in_buf;        // ZIP_WINDOW_SIZE bytes
    uint8_t* out_buf;       // out_capacity bytes: ZIP_WINDOW_SIZE, more for a large directory
    uint32_t out_capacity;
    uint8_t* header;        // ZIP_HEADER_BUFFER bytes
    uint8_t mode;
    uint32_t instance;
    StreamDescriptor descriptor;
    uint8_t member[MEMBER_RECORD_SIZE];
    uint32_t out_offset;    // ZIP: bytes written so far
    uint16_t member_count;
    uint16_t* directory_index;
    GrowValueArray header_offsets; // output offset of each member's local header
    BytePool members;              // one member record per member
};

// Allocates the three buffers.  Returns STAGE_OK or failure 522, 523 or 524.
StageFailure zip_rebuild_alloc(ZipRebuild* st);
// Runs the rebuild from the record's mode byte on; st->source must be open on the
// record.  Returns STAGE_OK or the failure.
StageFailure zip_rebuild_run(ZipRebuild* st, const StageIo* io);
// Frees what zip_rebuild_alloc and zip_rebuild_run took (not the record source).
void zip_rebuild_free(ZipRebuild* st);

// Deflates one member or stream of data_len input bytes from io to io in windows of
// ZIP_WINDOW_SIZE (on an inner stage's output: up to its end), adds the output to
// out_offset and fills st->member with its CRC-32 and sizes.  In stream-list mode the
// lengths must equal the descriptor's.
StageFailure deflate_member(ZipRebuild* st, const StageIo* io, const StreamDescriptor* d);

// The rebuild of one type-13 stage from run->record (read in place, never changed):
// allocates the state, runs it and frees it.  Returns STAGE_OK or the failure.
StageFailure zip_rebuild(const StageIo* io, const StageRun* run);
