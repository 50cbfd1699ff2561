// The common stream record of the package container and the buffered, unscrambling
// package reader.
//
// One record serves four kinds of stream; its fields say which one it is:
//   file reader   `file` is open:       stream_read delivers unscrambled package bytes
//   pipe end      `pipe_flag` is set:   stream_read/stream_write go through the SectionPipe
//   output        `active` is set:      stream_write hands a block to `deliver`
//   memory block  none of these:        reads copy from `buffer` at `position`
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SectionPipe;

// Where the output writer stands in the entry tables.
struct OutputCursor {
    uint32_t next_entry;   // 0-based index of the next entry, or of the open file's entry
    uint32_t data_file;    // 0-based index into the data-file sizes of the current file
    uint32_t file_written; // bytes written to the current data file
};

struct ByteStream {
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t position;      // read or write position in the buffer
    uint32_t count;         // valid bytes in the buffer
    FILE* file;             // reader: the package file; output: the data file being written
    uint32_t flush_start;   // where the next decoder window hand-over begins
    int64_t file_position;  // file position of buffer[0]
    char* path;             // heap copy of the file name
    uint8_t pipe_flag;
    SectionPipe* pipe;
    uint8_t active;         // output kind
    OutputCursor cursor;    // output kind
    uint8_t end_flag;       // set by a decoder before its last hand-over

    // Output kind: the block being written.
    const uint8_t* block;
    uint32_t pending;       // bytes at block still to write
    uint32_t block_offset;  // how far into block the writer has come
    char* path_buffer;      // 260 bytes, allocated with the stream
    uint8_t discard;        // output kind: a test run, which takes every entry's bytes in
                            // table order and creates no folder and no file
    // Output kind: where the decoded stream goes, set by whoever made the stream (the
    // pipeline, which lies above the package container).  deliver takes the block at
    // block/pending and returns once it is dealt with; finish follows the last block.
    void (*deliver)(ByteStream* stream);
    void (*finish)(ByteStream* stream);
};
using OutputStream = ByteStream;

// Releases what the reader held, then allocates a buffer of capacity bytes and empties
// it.  Allocation failure: (3, 782).
void reader_init(ByteStream* reader, uint32_t capacity);
// Closes a previous file, keeps a copy of path and opens it for binary reading.
// Failures: (3, 853) for the copy, (3, 861, path) for the open.
void reader_open(ByteStream* reader, const char* path);
// mode 0: absolute offset; mode 1: relative to the logical position; mode 2 is refused
// (3, 793, 6717).  Refills the buffer from the new position and unscrambles it.  Seek
// failures: (3, 830) absolute, (3, 813) relative.
void reader_seek(ByteStream* reader, int64_t offset, int mode);
// Closes the file and frees the buffer and the path copy; the record is zeroed.
void reader_release(ByteStream* reader);
// The reader's logical position: the file position of the buffer plus the read position.
int64_t reader_tell(const ByteStream* reader);

// Reads up to n bytes into dst and returns how many were delivered.  A file reader
// delivers at most its capacity per call (callers that need more loop); a memory
// block what is left; a pipe end what pipe_read hands over.
size_t stream_read(ByteStream* stream, void* dst, size_t n);
// Reads exactly n bytes, looping over short reads; returns the count delivered, which
// is less than n only at the end of the data.
size_t stream_read_full(ByteStream* stream, void* dst, size_t n);
// Takes n bytes: a memory block (decoder window) advances its write position, a pipe
// end hands them over, an output passes them to its deliver.  Returns the bytes taken.
size_t stream_write(ByteStream* stream, const void* src, size_t n);

// A read-only memory block over data (which the stream then owns and frees on
// memory_stream_free).
void memory_stream_init(ByteStream* stream, uint8_t* data, uint32_t size);
void memory_stream_free(ByteStream* stream);
