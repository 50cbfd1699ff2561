// Finding deflate streams in files, and the tuned-encoder settings that give each one
// back byte for byte.
//
// Two kinds of container are looked at: zlib streams anywhere in a file (a valid
// two-byte header followed by deflate data and a matching Adler-32, as the system zlib's
// inflate accepts it), and ZIP archives (.zip, .jar, .whl, office files), read through
// their central directory.  For each stream the search runs the tuned encoder with one
// candidate setting after another, cheapest and most likely first, comparing its output
// with the original as it comes and dropping a candidate at its first differing byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

// ---------------------------------------------------------------------------------
// Inflating, with the system zlib.

// Inflates the stream at the start of bytes: zlib-wrapped (the Adler-32 must match) or
// raw deflate.  True when the stream ends properly within bytes and gives at most
// max_data bytes; then *data holds them and *consumed the stream's length.
bool inflate_stream(std::span<const uint8_t> bytes, bool zlib_wrapper, size_t max_data, std::vector<uint8_t>* data,
                    size_t* consumed);

// True for a zlib header zlib 1.2.x writes and a deflate encoder could have made:
// method 8, window at most 32 KiB, check bits right, no preset dictionary.
bool zlib_header_valid(uint8_t cmf, uint8_t flg);

// ---------------------------------------------------------------------------------
// zlib streams anywhere.

struct FoundStream {
    size_t offset = 0;          // first byte (of the zlib header, or of raw deflate data)
    size_t length = 0;          // compressed length, header and trailer included
    std::vector<uint8_t> data;  // uncompressed
};

struct ZlibScanOptions {
    size_t min_length = 16;          // shorter streams are not worth a record entry
    size_t max_data = 256u << 20;    // a larger stream is left alone
};

// Every zlib stream in file, in file order, none overlapping: at each offset with a valid
// header an inflate is tried; a stream found is skipped as a whole.
std::vector<FoundStream> find_zlib_streams(std::span<const uint8_t> file, const ZlibScanOptions& options);

// ---------------------------------------------------------------------------------
// ZIP archives.

struct ZipMember {
    uint32_t directory_position = 0; // index of its entry in the central directory
    uint32_t directory_entry = 0;    // file offset of that entry
    uint64_t header_offset = 0;      // file offset of the local header
    uint32_t header_len = 0;         // local header with name and extra field
    uint16_t flags = 0;              // general-purpose flags (local header)
    uint16_t method = 0;
    uint32_t crc = 0;                // from the central directory
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t data_offset() const { return header_offset + header_len; }
};

struct ZipArchive {
    uint64_t base = 0;               // where the directory's offsets count from
    uint64_t directory_offset = 0;   // file offset of the central directory
    uint64_t directory_end = 0;      // end of the directory entries
    uint64_t end = 0;                // end of the end record and its comment
    bool zip64 = false;              // ZIP64 end records were needed
    std::vector<ZipMember> members;  // in the order of their local headers
};

// Reads the archive through its end record and central directory (ZIP64 too) and checks
// that every entry's local header is where the directory says.  False with the reason
// when file is no such archive.
bool parse_zip(std::span<const uint8_t> file, ZipArchive* zip, std::string* why);

// ---------------------------------------------------------------------------------
// The block structure of a raw deflate stream.

struct DeflateBlock {
    uint8_t type = 0;         // 0 stored, 1 fixed codes, 2 dynamic codes
    bool final = false;
    uint64_t data_start = 0;  // uncompressed position where the block starts
    uint64_t data_end = 0;
    uint32_t symbols = 0;     // literals and matches; 0 for an empty block
};

struct DeflateTrace {
    std::vector<DeflateBlock> blocks;
    bool ends_with_match = false; // the last symbol is a match
    uint32_t last_distance = 0;   // its distance
    size_t consumed = 0;          // bytes of the stream
};

// Decodes raw deflate data only to learn its blocks; false for a broken stream.
bool trace_deflate(std::span<const uint8_t> raw, DeflateTrace* trace);

// The positions where the stream was flushed (empty blocks), and the feed step and flush
// modes that would put them there; empty when they follow no step pattern.
struct FlushPattern {
    uint32_t feed_step = 0;
    std::vector<int> flush_modes; // most likely first
};
FlushPattern flush_pattern(const DeflateTrace& trace, uint64_t data_len);

// ---------------------------------------------------------------------------------
// Parameter search.

// zlib 1.2.1's level bits in the header (FLEVEL) for a level and the default strategy.
int zlib_header_level_bits(int level);

struct SearchCounters {
    uint64_t candidates = 0;  // encoder runs
    uint64_t encoded = 0;     // input bytes they took
};

// The type-5 settings (every field of *entry but prefix_len and data_len) with which
// the tuned encoder gives back stream, a whole zlib stream whose uncompressed bytes are
// data.  hint, if not null, is tried first (a file's streams tend to share settings).
// A tail patch is used only when no candidate gives the stream exactly.
bool find_zlib_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ZlibEntry* hint,
                          ZlibEntry* entry, SearchCounters* counters);

// The type-13 settings for a raw deflate stream.
struct RawParameters {
    uint8_t flags = 0;              // as in StreamDescriptor
    uint32_t end_match_distance = 0;
};
// hint, if not null, is tried first; level_hint (0-9, or -1) puts that level early.
bool find_raw_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters* hint,
                         int level_hint, RawParameters* found, SearchCounters* counters);
