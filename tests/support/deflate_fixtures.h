// Deflate streams and ZIP archives for the deflate tests, made with the system zlib or
// with the tuned encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stages/deflate/zip_stage.h"

using Bytes = std::vector<uint8_t>;

// Reproducible data: text from a small vocabulary (compresses well, many matches), and
// LCG bytes (does not compress).
Bytes text_bytes(size_t n, uint32_t seed);
Bytes random_bytes(size_t n, uint32_t seed);

// The system zlib: deflateInit2 with the settings, all input with Z_FINISH.  Negative
// window bits give raw deflate.
Bytes zlib_deflate(std::span<const uint8_t> data, int level, int window_bits = 15, int mem_level = 8,
                   int strategy = 0);

// The tuned encoder, called the way stage type 5 calls it: in feed steps (all at once for
// 0), each followed by a call with flush, then a finish call; one output buffer of ample
// size.  Negative window bits give raw deflate.
struct TunedCall {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    uint8_t truncate = 0;
    uint32_t end_match_distance = 0;
    uint32_t min_match = 3;
    uint32_t feed_step = 0;
    int flush = 0;
};
Bytes tuned_bytes(std::span<const uint8_t> data, const TunedCall& call);

// Raw deflate data of stored blocks of at most block bytes: valid, but no zlib level
// writes it.
Bytes stored_blocks(std::span<const uint8_t> data, size_t block);

// A ZIP archive written by hand, so that every layout detail is the test's choice.
struct TestZipMember {
    std::string name;
    Bytes data;
    uint16_t method = 8;  // 8 deflated with the system zlib, 0 stored
    int level = 6;
    int mem_level = 8;
    Bytes packed;         // when not empty: the member's deflate data, as it is
};
struct TestZipOptions {
    bool streaming = false;               // deflated members: bit 3, zero CRC and sizes, signed descriptor
    Bytes prefix;                         // bytes in front of the archive
    bool offsets_from_archive = false;    // directory offsets count from the prefix's end
    std::vector<size_t> directory_order;  // member index of each directory entry (default: in order)
    std::string comment;
};
Bytes make_test_zip(const std::vector<TestZipMember>& members, const TestZipOptions& options = {});

// Appends b to a.
inline void append_bytes(Bytes* a, std::span<const uint8_t> b) { a->insert(a->end(), b.begin(), b.end()); }
inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Stream-list records: one descriptor, appended as the stage reads it; little-endian
// 16-bit fields of ZIP headers.
StreamDescriptor descriptor(uint32_t prefix, uint32_t data_len, int32_t compressed_len, uint32_t suffix,
                            uint8_t flags = descriptor_flags(6, 8, false));
void add_descriptor(Bytes* record, const StreamDescriptor& d);
void add_u16(Bytes* b, uint16_t v);
