// The four sections of the package and the threads that decode them.
//
// The file data is one byte stream that the builder split with the BCJ2 x86 converter
// into a main, a call and a jump stream (each LZMA-compressed: sections 0, 1 and 2) and
// a range-coded selector stream (stored: section 3).  Three LZMA threads decode
// sections 0 to 2 into their dictionary windows and hand each window to the BCJ2
// thread through a SectionPipe without copying; the BCJ2 thread recombines the stream
// and passes it to the pipeline in 1 MiB blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/grow_array.h"

struct ByteStream;
struct PlatEvent;

enum : uint32_t { SECTION_METHOD_LZMA = 0, SECTION_METHOD_BCJ2 = 4 };
constexpr unsigned SECTION_COUNT = 4;
constexpr uint32_t LZMA_PROGRESS_CHUNK = 0x40000;
constexpr uint32_t BCJ2_OUTPUT_BLOCK = 0x100000;

struct SectionDescriptor {
    uint32_t method;
    GrowArray inputs;  // ByteStream*: LZMA one reader; BCJ2 the three pipe ends, then the selector reader
    GrowArray outputs; // ByteStream*: LZMA its pipe's writer end; BCJ2 the output stream
    uint8_t dict_exponent;
    PlatEvent* start_event;
    PlatEvent* done_event;
    uint32_t packed_size;
    uint32_t unpacked_size;
    uint32_t offset; // file offset of the section's first byte
    void* decoder_state;
};

extern SectionDescriptor g_sections[SECTION_COUNT];

// Places the sections from the start of the section data: they lie in the order
// 0, 3, 1, 2 in the file.
void place_sections(uint32_t section_base);

// The hand-over between one LZMA decoder (writer end) and the BCJ2 decoder (reader
// end).  Both ends share the writer's window; only a pointer and a length move.
struct SectionPipe {
    ByteStream* writer;
    ByteStream* reader;
    PlatEvent* space_free; // manual reset, created signalled
    PlatEvent* data_ready; // manual reset, created not signalled
    const uint8_t* block;  // the published block
    size_t block_size;
    size_t block_read;     // reader's position in it
    bool writer_ended;     // the writer set its end flag before publishing
    bool end_seen;         // the reader has seen it
};

// Publishes n bytes at p to the reader, then waits until the reader released them.
// A failed wait ends the run (3, 1152, 6717).  Returns true.
bool pipe_write(ByteStream* writer, const uint8_t* p, size_t n);
// Delivers the unread part of the published block, at most max bytes (0 = no limit),
// waiting for a block first; 0 once the writer has ended and the last block is used.
size_t pipe_read(ByteStream* reader, size_t max, const uint8_t** p);
// The block is used up: lets the writer go on.
void pipe_release(ByteStream* reader);

// The whole decoding run: readers, pipes, four threads; returns when all have finished.
void run_extraction();
