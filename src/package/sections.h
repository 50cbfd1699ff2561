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
using OutputStream = ByteStream;
struct PlatEvent;
struct PlatLock;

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
// end).  Both ends share the writer's dictionary ring; only pointers and lengths move.
// The writer publishes each stretch it has decoded and decodes on into the ring while
// the reader works, waiting only when it would overwrite bytes the reader has not
// released yet: the two threads overlap instead of taking turns.
// Enough stretches for a whole 64 MiB ring (the largest dictionary of the builder's
// levels): with fewer, a decoder that is ahead stops with half its ring still free.
constexpr unsigned PIPE_QUEUE = (64u << 20) / LZMA_PROGRESS_CHUNK;
struct PipeBlock {
    const uint8_t* data;
    size_t size;
};
struct SectionPipe {
    ByteStream* writer;
    ByteStream* reader;
    PlatEvent* space_free; // manual reset: the reader released a block
    PlatEvent* data_ready; // manual reset: a block was published
    PlatLock* lock;        // guards the queue and the counts below
    PipeBlock queue[PIPE_QUEUE];
    unsigned head, count;  // published blocks not yet released, oldest at head
    size_t outstanding;    // their bytes
    size_t head_read;      // the reader's position in the oldest block
    bool writer_ended;     // the last block is published
    size_t window;         // the ring's size
};

// Publishes n bytes at p (the next stretch of the writer's ring) to the reader.  With
// the writer's end flag set this is the last block.  Returns true.
bool pipe_write(ByteStream* writer, const uint8_t* p, size_t n);
// Waits until the writer may decode `next` more bytes into its ring without touching a
// block the reader still holds.  A failed wait ends the run (3, 1152, 6717).
void pipe_wait_for_room(ByteStream* writer, size_t next);
// Delivers the unread part of the oldest published block, at most max bytes (0 = no
// limit), waiting for one first; 0 once the writer has ended and every block is used.
size_t pipe_read(ByteStream* reader, size_t max, const uint8_t** p);
// The oldest block is used up: the writer may reuse its bytes.
void pipe_release(ByteStream* reader);

// The whole decoding run: readers on the package file (a relative package_path is taken
// from initial_directory), pipes, four threads; returns when all have finished.  The
// decoded stream goes to output (an output stream with its deliver and finish set up),
// which stays the caller's.
void run_extraction(OutputStream* output, const char* package_path, const char* initial_directory);
