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
#include "package/section_pipe.h"

struct ByteStream;
using OutputStream = ByteStream;
struct PlatEvent;
struct PlatLock;

enum : uint32_t { SECTION_METHOD_LZMA = 0, SECTION_METHOD_BCJ2 = 4 };
constexpr unsigned SECTION_COUNT = 4;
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

// The whole decoding run: readers on the package file (a relative package_path is taken
// from initial_directory), pipes, four threads; returns when all have finished.  The
// decoded stream goes to output (an output stream with its deliver and finish set up),
// which stays the caller's.
void run_extraction(OutputStream* output, const char* package_path, const char* initial_directory);
