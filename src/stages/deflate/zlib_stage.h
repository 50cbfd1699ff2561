// Stage type 5: zlib-wrapped deflate streams embedded anywhere in a file.
//
// The stage's input is the file with each stream replaced by its uncompressed data.  The
// record ZLIB (instance = the number of type-5 stages started before this one) lists the
// streams in input order; each entry says how many bytes to copy unchanged before the
// stream, how long its data is, and how the tuned encoder must be driven to give the
// stream's original bytes back: level, window, memory level, block truncation, the feed
// step and flush mode the original writer used, the shortest match, and an optional patch
// of the stream's last bytes.  Whatever follows the last stream is copied unchanged.
//
// Entry layout (little-endian, packed; 19 bytes, or 30 with a tail patch):
//    0  4  prefix_len      bytes copied before the stream
//    4  4  data_len        uncompressed length, read from the input
//    8  4  min_match       shortest match the encoder may emit; 0 means 3
//   12  4  feed_step       0: all data at once; else given in steps of this many bytes
//   16  2  params          bits 15-12 level, 11-8 window bits, 7-4 memory level,
//                          bit 3 block truncation, 2-0 flush mode after each step
//   18  1  has_tail_patch  1: tail_cut and tail_bytes follow
//   19  1  tail_cut        signed: how many bytes shorter than the encoder's output
//   20 10  tail_bytes      the ten bytes before the Adler-32 trailer
//
// Failures (module 25): (211, 6717) no ZLIB record of the instance (found and reported
// by the stage thread); (131, 0) and (138, 0)
// the data or output buffer cannot be allocated; (133, 6717) the data runs past the input
// (the builder's memory trial only: the stub's channels never come back short); (150, 6717) the encoder cannot be set
// up; (181, 6717) an encoder call fails, which includes a stream longer than data_len +
// 100 bytes; (195, 6717) a tail patch that reaches outside the encoder's output.
#pragma once

#include <cstdint>

#include "stages/core/stage_table.h"

constexpr uint32_t ZLIB_ENTRY_SIZE = 19;
constexpr uint32_t ZLIB_PATCHED_ENTRY_SIZE = 30;
constexpr uint32_t ZLIB_TAIL_BYTES = 10;
// The encoder's output space beyond the data length; a stream that needs more fails.
constexpr uint32_t ZLIB_OUTPUT_SLACK = 100;

struct ZlibEntry {
    uint32_t prefix_len;
    uint32_t data_len;
    uint32_t min_match;
    uint32_t feed_step;
    uint16_t params;
    uint8_t has_tail_patch; // 1: tail_cut and tail_bytes are valid
    int8_t tail_cut;
    uint8_t tail_bytes[ZLIB_TAIL_BYTES];
};

// The fields of ZlibEntry::params.
inline int zlib_params_level(uint16_t p) { return p >> 12; }
inline int zlib_params_window_bits(uint16_t p) { return (p >> 8) & 15; }
inline int zlib_params_mem_level(uint16_t p) { return (p >> 4) & 15; }
inline uint8_t zlib_params_truncate(uint16_t p) { return (p >> 3) & 1; }
inline int zlib_params_flush(uint16_t p) { return p & 7; }
inline uint16_t zlib_params(int level, int window_bits, int mem_level, bool truncate, int flush) {
    return static_cast<uint16_t>((level << 12) | (window_bits << 8) | (mem_level << 4) | (truncate ? 8 : 0) | flush);
}

// Parses the entry at *position of a ZLIB record's data into *entry and moves *position
// past it.  Returns false, leaving both alone, when no complete entry is left.
bool next_zlib_entry(const uint8_t* record, uint32_t size, uint32_t* position, ZlibEntry* entry);

// Appends the entry in record form (19 or 30 bytes) to out, which has room for it;
// returns the bytes written.  The package builder writes records with it.
uint32_t put_zlib_entry(const ZlibEntry* entry, uint8_t* out);

// Compresses data (entry->data_len bytes) the way the entry says into out, which has
// entry->data_len + ZLIB_OUTPUT_SLACK bytes, and applies the tail patch.  *out_len is the
// stream's length.  Returns STAGE_OK or the failure (150, 181 or 195 of module 25).
StageFailure zlib_entry_encode(const ZlibEntry* entry, const uint8_t* data, uint8_t* out, uint32_t* out_len);

// The rebuild of one type-5 stage: every entry of the record (prefix copied, data read,
// stream written), then the rest of the stage's in_total input bytes copied.  Returns
// STAGE_OK or the failure (131, 133, 138, 150, 181 or 195).
StageFailure zlib_streams_rebuild(const StageIo* io, const StageRun* run);
