// The hand-over of decoded section bytes between two threads without a copy.
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteStream;
struct PlatEvent;
struct PlatLock;

// An LZMA decoder publishes its window to the pipe in stretches of this size (and
// raises the progress count by as much).
constexpr uint32_t LZMA_PROGRESS_CHUNK = 0x40000;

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
