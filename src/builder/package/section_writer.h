// Turns the package's decoded byte stream (all file data, one after another) into the
// package's four data sections: the stream goes through the x86 branch converter
// (builder/bcj2_encoder.h), then its main, call and jump streams are LZMA-compressed
// (sections 0, 1, 2) and the selector stream is stored as it is (section 3).
//
// Each LZMA section is a bare LZMA stream: lc 3, lp 0, pb 2 (properties byte 0x5D),
// dictionary 2^dict_exponent, no 5-byte properties header and no end marker; the reader
// knows the decoded size from unpacked[] and the dictionary from dict_exponent[].
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// How the LZMA encoder works on the three compressed sections (a row of the level table,
// builder/pack_levels.h).  Whatever they say, the stream stays one the stub reads: the
// properties byte, the dictionary the package names, no end marker.
struct LzmaSettings {
    // The dictionary is the smallest 2^n that holds the section, n from 16 to this.
    uint8_t max_dict_exponent = 25;
    // A match this long is taken as it is, without looking for a longer one (5 to 273).
    uint16_t fast_bytes = 64;
    bool binary_tree = true;   // bt4 match finder; false: hash chains (hc4), faster, blinder
    bool optimal = true;       // optimal parsing (the SDK's normal mode); false: fast mode
    // How many candidates the match finder follows per position; 0: the encoder's own
    // default for the match finder and fast bytes (16 + fb/2 on binary trees, half that on
    // hash chains).
    uint32_t match_cycles = 0;
};

struct SectionSet {
    std::vector<uint8_t> packed[4];  // [0..2] LZMA streams, [3] the selector stream
    uint32_t unpacked[4];            // decoded size of each section
    uint8_t dict_exponent[3];        // LZMA dictionary of sections 0..2 is 2^n bytes
};

// The dictionary exponent picked for a stream of `size` bytes: the smallest n with
// 2^n >= size, at least 16 and at most max_exponent (16 to 30).
uint8_t section_dict_exponent(uint64_t size, int max_exponent = 25);

// Builds all four sections of `stream` into *out (previous contents replaced), with the
// encoder working as lzma says.
// forced_main_exponent: 0 picks the main section's dictionary by its size like the
// others; 12..30 forces 2^n for it (e.g. to bound the stub's memory).
// progress (optional) is called with (opaque, done, total): total is the stream's size,
// done the bytes of the main stream its LZMA encoder has consumed, ending with done ==
// total.
// It is called only on the calling thread (the call and jump streams are compressed on
// a worker thread meanwhile), so it needs no locking of its own.  The main section goes
// through the SDK's memory encoder, which writes the bytes of its stream interface
// (encode_lzma_section) a little faster.  It must not throw
// (it runs inside the C encoder).
// Throws std::invalid_argument for a forced exponent out of range, std::length_error when
// the stream or a packed section does not fit 32 bits, std::bad_alloc, std::system_error
// when a thread cannot start, and std::runtime_error when the LZMA encoder fails; no
// thread is left running when it throws.
void write_sections(std::span<const uint8_t> stream, int forced_main_exponent, SectionSet* out,
                    void (*progress)(void* opaque, uint64_t done, uint64_t total) = nullptr,
                    void* opaque = nullptr, const LzmaSettings& lzma = LzmaSettings{});

// The decoded stream for write_sections_from, in order and in pieces.  next sets *piece
// to the following bytes (they stay valid until the next call) and returns true; it
// returns false at the end, or with the reason in *error when it cannot go on (a file
// that cannot be read).  It is called on a thread of its own.
struct StreamSource {
    bool (*next)(void* opaque, std::span<const uint8_t>* piece, std::string* error);
    void* opaque;
    uint64_t size; // the whole stream: the pieces must add up to it
};

// write_sections over a stream that arrives in pieces: the same sections, byte for byte.
// The branch split runs on a thread of its own while the main section's LZMA encoder
// takes its output (at most 64 MiB wait between them), the call and jump sections are
// compressed on that thread once the split is done, and the stream is never held whole.
// The encoder starts once the main stream's dictionary is certain: at the end of the
// split, or when more than half the largest dictionary has come.  Throws what
// write_sections throws, and std::runtime_error with the source's reason when it fails
// or gives other than size bytes; no thread is left running when it throws.
void write_sections_from(const StreamSource& source, int forced_main_exponent, SectionSet* out,
                         void (*progress)(void* opaque, uint64_t done, uint64_t total) = nullptr,
                         void* opaque = nullptr, const LzmaSettings& lzma = LzmaSettings{});

// One LZMA section as write_sections makes it: in compressed with the settings and a
// dictionary of 2^exponent into *out (replaced).  Returns the SDK's result (SZ_OK, or
// SZ_ERROR_MEM when memory ran out); progress, if not null, gets the bytes taken.
int encode_lzma_section(std::span<const uint8_t> in, int exponent, const LzmaSettings& lzma,
                        std::vector<uint8_t>* out, void (*progress)(void* opaque, uint64_t done, uint64_t total) = nullptr,
                        void* opaque = nullptr);
