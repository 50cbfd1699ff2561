// The ordered output of the pieces: a queue, in stream order, of the top-level pieces
// and of the plain stretches between them, each holding the output its producer has made
// so far (in memory, or spilled to a paged store of its own), and the one writer thread
// that drains it into the files in stream order.  Shared by the scheduler thread (which
// queues pieces and their input), the pieces' runners (which produce output) and the
// writer; everything here is under the pipeline's lock unless said otherwise.
#pragma once

#include <cstdint>

#include "package/byte_stream.h"
#include "pipeline/stage_launch.h"

struct PagedStore;
struct PlatEvent;
struct PlatLock;

constexpr uint32_t MAX_PIECES_RUNNING = 64;
constexpr uint32_t MAX_PIECES_QUEUED = 1024;
constexpr uint64_t BUFFER_LIMIT = 32u << 20;
constexpr uint64_t HEAD_LIMIT = 4u << 20;
constexpr uint64_t INPUT_LIMIT = 16u << 20;
constexpr int32_t SPILL_CAPACITY = 256 << 10;
constexpr int32_t SPILL_SEAL = 1 << 30; // a store is closed and a new one begun beyond it
constexpr uint32_t SPILL_HEADER = 12;   // file, write flag, length

// One stretch of output: bytes for the writer, or a sealed store of such stretches.
struct OutRecord {
    OutRecord* next;
    int32_t file;      // the data file they belong to, as file_index_for_offset gave it
    uint32_t write;    // a write of the writer, even of 0 bytes; 0: only the file changes
    uint32_t len;
    PagedStore* store; // set: a spill store holding such records one after the other
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// One chunk of a piece's input, copied for its runner.
struct InItem {
    InItem* next;
    uint8_t end;         // no further input: the piece's last SEG_RESUME was reached
    uint8_t fresh;       // the first chunk of its stage entry, which owns the claim
    uint32_t index;      // its segment entry
    int32_t file;
    uint32_t end_offset; // for a stage entry: find_stage_end of its offset
    StageClaim claim;
    uint32_t len;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A top-level piece with its runner, or plain bytes between pieces (produced by the
// scheduler thread itself).
struct Piece {
    Piece* next;          // queue order = stream order
    bool staged;
    bool alone;
    OutRecord* first;     // output waiting for the writer
    OutRecord* last;
    uint64_t mem;         // bytes of it in memory
    PagedStore* spill;    // the open spill store (its producer's)
    int32_t spill_size;
    bool done;            // the producer has ended
    bool waiting_room;
    PlatEvent* ev_room;   // auto reset: the writer has taken some of its output
    InItem* in_first;
    InItem* in_last;
    bool waiting_input;
    PlatEvent* ev_input;  // auto reset: a chunk was queued
    PlatEvent* ev_failed; // manual reset: one of its stages failed
    bool failed;
    unsigned module, line;
    uint32_t code;
    bool has_path;
    char path[260];
};

struct Pipeline {
    PlatLock* lock;
    PlatEvent* ev_scheduler; // auto reset: room, a slot or an end for the scheduler
    PlatEvent* ev_writer;    // auto reset: output, an end, or a producer that waits
    Piece* first;
    Piece* last;
    uint32_t queued;
    uint32_t running;        // staged pieces whose runner has not ended
    bool alone_running;
    bool any_failed;
    bool scheduler_waiting;  // the scheduler waits for room or a slot
    bool scheduler_done;
    uint64_t mem, peak_mem, in_bytes, spilled;
    uint32_t max_running;
    uint64_t limit, head_limit;
    bool slow_writer;        // test aid: the writer takes a stretch only when nobody else can go on
    OutputStream* out;
    OutputStream writer_stream; // the writer's own view of the output (the reader keeps its block)
    int32_t file;            // the writer's current data file
    uint32_t file_sent;
};

extern Pipeline g_pipe;

void pipe_lock();
void pipe_unlock();
// Waits on ev with the lock left; it is held again on return.
void wait_unlocked(PlatEvent* ev);

// A failure code of 0 resolved to the thread's last error.
uint32_t resolve_code(uint32_t code);
// Keeps the first failure of a piece.  Under the lock.
void note_failure(Piece* p, unsigned module, unsigned line, const char* path, uint32_t code);

// Under the lock.
void wake_scheduler();
// A producer's output: into memory while there is room, else (behind the first piece)
// into the piece's own store, or (the first piece) after the writer has made room.
void append_output(Piece* p, int32_t file, uint32_t write, const uint8_t* data, uint32_t len);
// The producer has ended.
void finish_piece(Piece* p);
Piece* new_piece(bool staged);
// Under the lock.
void enqueue_piece(Piece* p);

// The writer thread's procedure: drains the queue in stream order until the scheduler is
// done and the queue is empty.
unsigned writer_thread(void*);
