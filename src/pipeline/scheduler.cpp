#include "pipeline/scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "pipeline/ordered_output.h"
#include "pipeline/output_writer.h"
#include "pipeline/piece_runner.h"
#include "pipeline/segment_table.h"
#include "pipeline/stage_launch.h"
#include "platform/platform.h"

// How the pieces run side by side.
//
// A top-level piece is the stretch of the decoded stream from a stage entry met while no
// stage is open to the SEG_RESUME entry that closes the last stage opened in it (stage
// entries open one, SEG_RESUME entries close the innermost; the table alone says where a
// piece ends).  The scheduler thread cuts the stream into chunks along the segment table,
// as one scheduler running one stage at a time would, and hands each piece's chunks, as
// copies, to a runner of its own: a thread that moves blocks between that piece's nested
// stages exactly as a single scheduler does.  Up to two pieces per processor run at once
// (at least 8, MAX_PIECES_RUNNING at most): their threads mostly wait, and the deflating
// they ask for is done by the process's one worker pool, one thread per processor.  The
// reader does not wait while a block is cut: it hands over a copy and decodes on, up to
// FEED_BLOCKS blocks ahead.
//
// What a piece produces, and the plain bytes between pieces, go to an ordered queue that
// one writer thread drains in stream order, so the output files get the same bytes in the
// same order and the writer's file bookkeeping runs as it would in one scheduler.  The
// memory bound: the pieces behind the first one in the queue hold at most BUFFER_LIMIT
// bytes of output in memory between them; beyond that each writes its output to a paged
// store of its own (in the run's temporary folder), which the writer reads back in its
// turn.  The first piece holds at most HEAD_LIMIT and waits for the writer beyond it.
// Chunks waiting for their runner take at most INPUT_LIMIT, blocks waiting to be cut
// FEED_BLOCKS.  So the buffered output stays below BUFFER_LIMIT + HEAD_LIMIT + one block
// per producer, plus a SPILL_CAPACITY buffer per spilling piece and at most
// MAX_PIECES_QUEUED pieces in the queue.
//
// What stays as one scheduler does it: record instances are numbered and records taken
// off the directory when the scheduler meets each stage entry, in stream order
// (stage_claim).  A failure inside a piece (a stage's failure site, its missing record,
// an unknown stage type, too deep a nesting) ends that piece only; the writer reports it
// when every piece before it is written, so the first failure in stream order is the one
// the user sees, and later pieces are not started once one has failed.  Failures of the
// machine (no memory, a full disk) end the run at once, wherever they happen.  A piece
// whose stage works beside its output in the extraction folder (stage_runs_alone) starts
// when everything before it is written, and nothing starts beside it.
//
// A fatal error or a cancel stops the writer before the clean-up removes what the run
// made (output_writing_enter); the runners and stages only write into memory and their own stores.

namespace {

constexpr uint32_t UNBOUNDED = 0xFFFFFFFFu;

// The decoded blocks the reader has handed over and the scheduler has not cut yet: the
// reader copies each block into a free slot and decodes on, so that the decoders wait
// only when the scheduler is FEED_BLOCKS blocks behind, never while it cuts one.
constexpr uint32_t FEED_BLOCKS = 8;
struct FeedBlock {
    uint8_t* data;
    uint32_t len;
    uint32_t capacity;
};
struct FeedQueue {
    PlatLock* lock;
    PlatEvent* ev_block; // auto reset: a block was queued, or the end came
    PlatEvent* ev_room;  // auto reset: a block was cut
    FeedBlock blocks[FEED_BLOCKS];
    uint32_t head, count; // queued blocks, the oldest (being cut) at head
    bool end;             // no block will follow
};
FeedQueue g_feed;
PlatThread* g_scheduler;

// Pieces run at once by default: their threads mostly wait (for their input, their
// stages, the worker pool that does the deflating), so more of them than processors
// keep the pool busy while many small pieces start and end.
uint32_t pieces_running_default() {
    const uint32_t n = 2 * plat_processor_count();
    return n < 8 ? 8 : n > MAX_PIECES_RUNNING ? MAX_PIECES_RUNNING : n;
}

struct Cutter {
    const uint8_t* block;   // the block being cut (the scheduler's copy of the reader's)
    uint32_t block_pos;
    uint32_t received, dispatched;
    uint32_t next;          // index of the next segment entry
    uint32_t seg_left;      // bytes left in the current segment
    uint32_t depth;         // stages opened and not yet closed by a SEG_RESUME
    Piece* piece;           // the piece being fed
    Piece* plain;           // the plain stretch being filled
    StageClaim claim;       // the current stage entry's
    uint32_t claim_end;     // and its find_stage_end
    bool fresh;             // its first chunk is still to come
};

enum class Until { PIECE_SLOT, ALONE_SLOT, QUEUE_ROOM, INPUT_ROOM };

bool holds(Until what, uint32_t len) {
    const Pipeline& g = g_pipe;
    switch (what) {
    case Until::PIECE_SLOT:
        return !g.alone_running && g.queued < MAX_PIECES_QUEUED && g.running < g.max_running;
    case Until::ALONE_SLOT:
        return !g.alone_running && g.queued == 0;
    case Until::QUEUE_ROOM:
        return g.queued < MAX_PIECES_QUEUED;
    case Until::INPUT_ROOM:
        return g.in_bytes == 0 || g.in_bytes + len <= INPUT_LIMIT;
    }
    return true;
}

// Waits until what holds, on the scheduler's event; a failed piece stops the scheduler
// for good (the writer reports it in its turn).  Under the lock.
void scheduler_wait(Until what, uint32_t len = 0) {
    while (!holds(what, len) || g_pipe.any_failed) {
        g_pipe.scheduler_waiting = true;
        plat_event_set(g_pipe.ev_writer);
        wait_unlocked(g_pipe.ev_scheduler);
    }
    g_pipe.scheduler_waiting = false;
}

// The piece that starts at segment entry first: does any stage of it run alone?
bool piece_runs_alone(uint32_t first) {
    uint32_t depth = 0;
    for (uint32_t i = first; i < g_segments.count; i++) {
        const uint32_t type = segment_entry(i).type;
        if (type == SEG_RESUME) {
            if (depth && --depth == 0) return false;
        } else if (type != SEG_FILE_START) {
            if (stage_runs_alone(type)) return true;
            depth++;
        }
    }
    return false;
}

void close_plain(Cutter* c) {
    if (!c->plain) return;
    finish_piece(c->plain);
    c->plain = nullptr;
}

void end_piece(Cutter* c);

void start_piece(Cutter* c, uint32_t entry_index) {
    close_plain(c);
    const bool alone = piece_runs_alone(entry_index);
    Piece* p = new_piece(true);
    p->alone = alone;
    pipe_lock();
    scheduler_wait(alone ? Until::ALONE_SLOT : Until::PIECE_SLOT);
    enqueue_piece(p);
    g_pipe.running++;
    if (alone) g_pipe.alone_running = true;
    pipe_unlock();
    start_runner(p);
    c->piece = p;
}

void queue_input(Piece* p, InItem* it) {
    pipe_lock();
    scheduler_wait(Until::INPUT_ROOM, it->len);
    if (p->in_last)
        p->in_last->next = it;
    else
        p->in_first = it;
    p->in_last = it;
    g_pipe.in_bytes += it->len;
    plat_event_set(p->ev_input);
    pipe_unlock();
}

InItem* new_item(uint32_t len) {
    auto* it = static_cast<InItem*>(mem_alloc(sizeof(InItem) + len));
    if (!it) fatal_error(20, 645, nullptr, 0);
    memset(it, 0, sizeof *it);
    it->len = len;
    return it;
}

void end_piece(Cutter* c) {
    if (!c->piece) return;
    InItem* it = new_item(0);
    it->end = 1;
    queue_input(c->piece, it);
    c->piece = nullptr;
}

void plain_bytes(Cutter* c, int32_t file, const uint8_t* data, uint32_t len) {
    if (!c->plain) {
        Piece* p = new_piece(false);
        pipe_lock();
        scheduler_wait(Until::QUEUE_ROOM);
        enqueue_piece(p);
        pipe_unlock();
        c->plain = p;
    }
    append_output(c->plain, file, 1, data, len);
}

// The next chunk of the block along the segment table, to its piece or to the output;
// false when the block is used up.
bool cut_chunk(Cutter* c) {
    if (c->dispatched >= c->received) return false;
    bool opened = false;
    if (c->seg_left == 0) {
        if (c->next + 1 < g_segments.count)
            c->seg_left = segment_entry(c->next + 1).offset - segment_entry(c->next).offset;
        else
            c->seg_left = UNBOUNDED;
        c->next++;
        const uint32_t type = segment_entry(c->next - 1).type;
        if (type == SEG_RESUME) {
            if (c->depth && --c->depth == 0) end_piece(c);
        } else if (type != SEG_FILE_START) {
            opened = c->depth++ == 0;
            c->claim = stage_claim(type);
            c->claim_end = find_stage_end(segment_entry(c->next - 1).offset);
            c->fresh = true;
        }
    }
    const uint32_t avail = c->received - c->dispatched;
    const uint32_t len = avail < c->seg_left ? avail : c->seg_left;
    const uint8_t* chunk = c->block + c->block_pos;
    c->block_pos += len;
    c->dispatched += len;
    if (c->seg_left != UNBOUNDED) c->seg_left -= len;

    const uint32_t index = c->next - 1;
    const SegmentEntry entry = segment_entry(index);
    const int32_t file = file_index_for_offset(entry.offset);
    if (opened) start_piece(c, index);
    if (!c->piece) {
        plain_bytes(c, file, chunk, len);
        return true;
    }
    InItem* it = new_item(len);
    it->index = index;
    it->file = file;
    if (is_stage_type(entry.type)) {
        it->claim = c->claim;
        it->end_offset = c->claim_end;
        it->fresh = c->fresh;
        c->fresh = false;
    }
    if (len) memcpy(it->data(), chunk, len);
    queue_input(c->piece, it);
    return true;
}

// Test aid of the Linux build: TROV_TEST_PIPELINE="LIMIT[,RUNNING]" sets the memory
// bound behind the first piece (bytes) and the pieces that may run at once; the writer
// then takes output only when nothing else can go on, and the run reports the memory it
// held and what it spilled, and the process's peak resident memory so far.
void read_test_settings() {
#if !defined(_WIN32)
    char value[32];
    if (!plat_getenv("TROV_TEST_PIPELINE", value, sizeof value) || !value[0]) return;
    char* rest = nullptr;
    g_pipe.limit = strtoull(value, &rest, 10);
    g_pipe.head_limit = g_pipe.limit < HEAD_LIMIT ? g_pipe.limit : HEAD_LIMIT;
    if (rest && *rest == ',') g_pipe.max_running = static_cast<uint32_t>(strtoul(rest + 1, nullptr, 10));
    if (g_pipe.max_running == 0) g_pipe.max_running = 1;
    g_pipe.slow_writer = true;
#endif
}

void report_test_figures() {
#if !defined(_WIN32)
    if (g_pipe.slow_writer)
        std::fprintf(stderr, "pipeline: at most %llu bytes held in memory, %llu bytes spilled, peak resident %llu bytes\n",
                     static_cast<unsigned long long>(g_pipe.peak_mem), static_cast<unsigned long long>(g_pipe.spilled),
                     static_cast<unsigned long long>(plat_peak_resident_bytes()));
#endif
}

// Sets the run up on the section reader's thread, before the scheduler and writer
// threads start: the reader goes on decoding while the scheduler cuts, so the stream's
// fields are read here, while it waits.
void scheduler_prepare(OutputStream* out) {
    g_stages_unfinished = false;
    Pipeline& g = g_pipe;
    // Each run starts from an empty queue (the fuzz targets run many in one process).
    g.first = g.last = nullptr;
    g.queued = g.running = 0;
    g.alone_running = g.any_failed = g.scheduler_waiting = g.scheduler_done = g.slow_writer = false;
    g.mem = g.peak_mem = g.in_bytes = g.spilled = 0;
    if (!g.lock && !(g.lock = plat_lock_create())) fatal_error(20, 124, nullptr, 0);
    if (!g.ev_scheduler && !(g.ev_scheduler = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    if (!g.ev_writer && !(g.ev_writer = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    g.max_running = pieces_running_default();
    g.limit = BUFFER_LIMIT;
    g.head_limit = HEAD_LIMIT;
    read_test_settings();
    g.out = out;
    {
        // The error path closes the open file of the stream the writer uses.
        OutputWriting hold;
        g.writer_stream = *out;
        move_registered_output(out, &g.writer_stream);
    }
    g.file = -1;
    g.file_sent = 0;
    // A run's table is indexed afresh: an earlier run's table may have lain at the same
    // address with the same count.
    segment_index_prepare();
    build_data_file_entries();
}

unsigned scheduler_thread(void* output_stream) {
    Pipeline& g = g_pipe;
    auto* out = static_cast<OutputStream*>(output_stream);
    PlatThread* writer = plat_thread_create(writer_thread, nullptr);
    if (!writer) fatal_error(20, 124, nullptr, 0);

    Cutter c = {};
    FeedQueue& q = g_feed;
    for (;;) {
        plat_lock_enter(q.lock);
        while (q.count == 0 && !q.end) {
            plat_lock_leave(q.lock);
            plat_event_wait(q.ev_block, PLAT_WAIT_INFINITE);
            plat_lock_enter(q.lock);
        }
        if (q.count == 0) {
            plat_lock_leave(q.lock);
            break;
        }
        FeedBlock* b = &q.blocks[q.head];
        plat_lock_leave(q.lock);
        c.received += b->len;
        c.block = b->data;
        c.block_pos = 0;
        while (cut_chunk(&c)) {
        }
        plat_lock_enter(q.lock);
        q.head = (q.head + 1) % FEED_BLOCKS;
        q.count--;
        plat_lock_leave(q.lock);
        plat_event_set(q.ev_room);
    }
    end_piece(&c);
    close_plain(&c);
    pipe_lock();
    g.scheduler_done = true;
    plat_event_set(g.ev_writer);
    pipe_unlock();
    plat_thread_join(writer);
    plat_thread_close(writer);
    {
        // The reader's last call goes on where the writer stopped.
        OutputWriting hold;
        out->file = g.writer_stream.file;
        out->cursor = g.writer_stream.cursor;
        out->block_offset = g.writer_stream.block_offset;
        move_registered_output(&g.writer_stream, out);
    }
    report_test_figures();
    return 0;
}

} // namespace

bool scheduler_running() { return g_scheduler != nullptr; }

void scheduler_start(OutputStream* stream) {
    plat_heap_shared_between_threads();
    FeedQueue& q = g_feed;
    q.head = q.count = 0;
    q.end = false;
    if (!q.lock && !(q.lock = plat_lock_create())) fatal_error(20, 124, nullptr, 0);
    if (!q.ev_block && !(q.ev_block = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    if (!q.ev_room && !(q.ev_room = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    scheduler_prepare(stream);
    g_scheduler = plat_thread_create(scheduler_thread, stream);
    if (!g_scheduler) fatal_error(20, 124, nullptr, 0);
}

void scheduler_feed(const OutputStream* stream) {
    FeedQueue& q = g_feed;
    plat_lock_enter(q.lock);
    while (q.count == FEED_BLOCKS) {
        plat_lock_leave(q.lock);
        plat_event_wait(q.ev_room, PLAT_WAIT_INFINITE);
        plat_lock_enter(q.lock);
    }
    // The slot after the last queued block is the reader's until it is counted.
    FeedBlock* b = &q.blocks[(q.head + q.count) % FEED_BLOCKS];
    plat_lock_leave(q.lock);
    const uint32_t len = static_cast<uint32_t>(stream->pending);
    if (len > b->capacity) {
        free(b->data);
        b->data = static_cast<uint8_t*>(mem_alloc(len));
        if (!b->data) fatal_error(20, 645, nullptr, 0);
        b->capacity = len;
    }
    memcpy(b->data, stream->block, len);
    b->len = len;
    plat_lock_enter(q.lock);
    q.count++;
    plat_lock_leave(q.lock);
    plat_event_set(q.ev_block);
}

void scheduler_close() {
    FeedQueue& q = g_feed;
    plat_lock_enter(q.lock);
    q.end = true;
    plat_lock_leave(q.lock);
    plat_event_set(q.ev_block);
    plat_thread_join(g_scheduler);
    plat_thread_close(g_scheduler);
    g_scheduler = nullptr;
    for (FeedBlock& b : q.blocks) {
        free(b.data);
        b = FeedBlock{};
    }
}

bool scheduler_stages_unfinished() { return g_stages_unfinished; }

#if defined(TROV_FUZZ)
void scheduler_end_abandoned() { runners_end_abandoned(); }
#endif
