#include "pipeline/scheduler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/grow_array.h"
#include "common/memory.h"
#include "common/progress.h"
#include "package/entry_tables.h"
#include "pipeline/output_writer.h"
#include "pipeline/paged_store.h"
#include "pipeline/pipeline_entry.h"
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
// stages exactly as a single scheduler does.  Up to one piece per processor runs at once
// (MAX_PIECES_RUNNING at most).
//
// What a piece produces, and the plain bytes between pieces, go to an ordered queue that
// one writer thread drains in stream order, so the output files get the same bytes in the
// same order and the writer's file bookkeeping runs as it would in one scheduler.  The
// memory bound: the pieces behind the first one in the queue hold at most BUFFER_LIMIT
// bytes of output in memory between them; beyond that each writes its output to a paged
// store of its own (in the run's temporary folder), which the writer reads back in its
// turn.  The first piece holds at most HEAD_LIMIT and waits for the writer beyond it.
// Chunks waiting for their runner take at most INPUT_LIMIT.  So the buffered output stays
// below BUFFER_LIMIT + HEAD_LIMIT + one block per producer, plus a SPILL_CAPACITY buffer
// per spilling piece and at most MAX_PIECES_QUEUED pieces in the queue.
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

constexpr uint32_t ERROR_INVALID_INDEX = 1413;
constexpr uint32_t UNBOUNDED = 0xFFFFFFFFu;

constexpr uint32_t MAX_PIECES_RUNNING = 16;
constexpr uint32_t MAX_PIECES_QUEUED = 64;
constexpr uint64_t BUFFER_LIMIT = 64u << 20;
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
Pipeline g_pipe;


void lock() { plat_lock_enter(g_pipe.lock); }
void unlock() { plat_lock_leave(g_pipe.lock); }

// Waits on ev with the lock left; it is held again on return.
void wait_unlocked(PlatEvent* ev) {
    unlock();
    plat_event_wait(ev, PLAT_WAIT_INFINITE);
    lock();
}

[[noreturn]] void wait_for_the_end() {
    for (;;) plat_sleep(1000000);
}

uint32_t resolve_code(uint32_t code) {
    if (code) return code;
    const uint32_t last = plat_last_error();
    return last ? last : CODE_INTERNAL;
}

// Keeps the first failure of a piece.  Under the lock.
void note_failure(Piece* p, unsigned module, unsigned line, const char* path, uint32_t code) {
    if (p->failed) return;
    p->failed = true;
    p->module = module;
    p->line = line;
    p->code = code;
    p->has_path = path != nullptr;
    if (path) {
        strncpy(p->path, path, sizeof p->path - 1);
        p->path[sizeof p->path - 1] = 0;
    }
    g_pipe.any_failed = true;
}

// --- stage threads and runners on kept threads ------------------------------------------

// Threads are kept once they have run a stage or a piece and given the next one to start:
// a package of thousands of small staged files would otherwise create and end a thread
// for every one of them.
struct Worker {
    PlatEvent* go; // auto reset: work has been handed to the worker
    PlatThreadProc entry;
    void* arg;
    Worker* next_idle;
};
Worker* g_idle_workers;
PlatLock* g_worker_lock;

unsigned worker_thread(void* p) {
    auto* w = static_cast<Worker*>(p);
    for (;;) {
        plat_event_wait(w->go, PLAT_WAIT_INFINITE);
#if defined(TROV_FUZZ)
        fuzz_thread_run(w->entry, w->arg);
#else
        w->entry(w->arg); // a stage's module number is not read by anybody
#endif
        plat_lock_enter(g_worker_lock);
        w->next_idle = g_idle_workers;
        g_idle_workers = w;
        plat_lock_leave(g_worker_lock);
    }
}

// False when no thread could be had (last error set).
bool run_on_worker(PlatThreadProc entry, void* arg) {
    if (!g_worker_lock && !(g_worker_lock = plat_lock_create())) return false;
    plat_lock_enter(g_worker_lock);
    Worker* w = g_idle_workers;
    if (w) g_idle_workers = w->next_idle;
    plat_lock_leave(g_worker_lock);
    if (!w) {
        w = static_cast<Worker*>(mem_alloc(sizeof(Worker)));
        if (!w) return false;
        w->go = plat_event_create(false, false);
        if (!w->go) return false;
        PlatThread* thread = plat_thread_create(worker_thread, w);
        if (!thread) return false;
        plat_thread_close(thread); // workers live until the process ends
    }
    w->entry = entry;
    w->arg = arg;
    plat_event_set(w->go);
    return true;
}

} // namespace

namespace {

// --- the ordered output ---------------------------------------------------------------

OutRecord* new_record(int32_t file, uint32_t write, uint32_t len) {
    auto* r = static_cast<OutRecord*>(mem_alloc(sizeof(OutRecord) + len));
    if (!r) fatal_error(20, 645, nullptr, 0);
    r->next = nullptr;
    r->file = file;
    r->write = write;
    r->len = len;
    r->store = nullptr;
    return r;
}

// Under the lock.
void link_record(Piece* p, OutRecord* r) {
    if (p->last)
        p->last->next = r;
    else
        p->first = r;
    p->last = r;
}

// The open spill store becomes a stretch of the piece's output.  Under the lock, by the
// producer (the store is its own until then).
void seal_spill(Piece* p) {
    if (!p->spill) return;
    OutRecord* r = new_record(0, 0, 0);
    r->store = p->spill;
    r->len = static_cast<uint32_t>(p->spill_size);
    p->spill = nullptr;
    p->spill_size = 0;
    link_record(p, r);
}

bool is_head(const Piece* p) { return g_pipe.first == p; }

// Stalled: nothing but the writer can go on (for the slow-writer test aid).  Whoever
// wakes a waiting producer clears its flag, so a producer about to go on never counts as
// stalled.  Under the lock.
bool producers_stalled() {
    bool scheduler_stalled = g_pipe.scheduler_waiting || g_pipe.scheduler_done;
    for (Piece* p = g_pipe.first; p; p = p->next) {
        if (p->done) continue;
        if (!p->staged && p->waiting_room) scheduler_stalled = true;
        if (p->staged && !p->waiting_room) return false;
    }
    return scheduler_stalled;
}

// Under the lock.
void wake_scheduler() {
    g_pipe.scheduler_waiting = false;
    plat_event_set(g_pipe.ev_scheduler);
}

// Under the lock.
void wake_producer(Piece* p) {
    p->waiting_room = false;
    plat_event_set(p->ev_room);
}

// A producer's output: into memory while there is room, else (behind the first piece)
// into the piece's own store, or (the first piece) after the writer has made room.
void append_output(Piece* p, int32_t file, uint32_t write, const uint8_t* data, uint32_t len) {
    lock();
    for (;;) {
        if (is_head(p)) {
            seal_spill(p);
            if (p->mem == 0 || p->mem + len <= g_pipe.head_limit) break;
            p->waiting_room = true;
            plat_event_set(g_pipe.ev_writer);
            wait_unlocked(p->ev_room);
            continue;
        }
        if (!p->spill && g_pipe.mem + len <= g_pipe.limit) break;
        if (p->spill && p->spill_size > SPILL_SEAL - static_cast<int32_t>(SPILL_HEADER + len)) seal_spill(p);
        if (!p->spill) {
            auto* st = static_cast<PagedStore*>(mem_alloc(sizeof(PagedStore)));
            if (!st) fatal_error(20, 645, nullptr, 0);
            store_init(st, SPILL_CAPACITY);
            p->spill = st;
        }
        PagedStore* st = p->spill;
        unlock();
        uint8_t header[SPILL_HEADER];
        const uint32_t fields[3] = {static_cast<uint32_t>(file), write, len};
        memcpy(header, fields, sizeof header);
        store_write(st, header, SPILL_HEADER);
        store_write(st, data, static_cast<int32_t>(len));
        lock();
        p->spill_size += static_cast<int32_t>(SPILL_HEADER + len);
        g_pipe.spilled += len;
        plat_event_set(g_pipe.ev_writer);
        unlock();
        return;
    }
    OutRecord* r = new_record(file, write, len);
    if (len) memcpy(r->data(), data, len);
    link_record(p, r);
    p->mem += len;
    g_pipe.mem += len;
    if (g_pipe.mem > g_pipe.peak_mem) g_pipe.peak_mem = g_pipe.mem;
    plat_event_set(g_pipe.ev_writer);
    unlock();
}

// The producer has ended.
void finish_piece(Piece* p) {
    lock();
    seal_spill(p);
    p->done = true;
    if (p->staged) {
        g_pipe.running--;
        if (p->alone) g_pipe.alone_running = false;
    }
    plat_event_set(g_pipe.ev_writer);
    wake_scheduler();
    unlock();
}

Piece* new_piece(bool staged) {
    auto* p = static_cast<Piece*>(mem_alloc(sizeof(Piece)));
    if (!p) fatal_error(20, 436, nullptr, 0);
    memset(p, 0, sizeof *p);
    p->staged = staged;
    p->ev_room = plat_event_create(false, false);
    if (!p->ev_room) fatal_error(20, 436, nullptr, 0);
    if (staged) {
        p->ev_input = plat_event_create(false, false);
        p->ev_failed = plat_event_create(true, false);
        if (!p->ev_input || !p->ev_failed) fatal_error(20, 436, nullptr, 0);
    }
    return p;
}

// Under the lock.
void enqueue_piece(Piece* p) {
    if (g_pipe.last)
        g_pipe.last->next = p;
    else
        g_pipe.first = p;
    g_pipe.last = p;
    g_pipe.queued++;
}

// --- the writer ------------------------------------------------------------------------

void writer_put(int32_t file, uint32_t write, const uint8_t* data, uint32_t len) {
    Pipeline& g = g_pipe;
    if (file != g.file) {
        if (g.file >= 0) file_size_set(g.file, g.file_sent);
        g.file_sent = 0;
        g.file = file;
    }
    if (!write) return;
    g.file_sent += len;
    file_size_at_least(g.file, g.file_sent);
    // A fatal error or a cancel on another thread waits until the writer is out of the
    // output files before the clean-up removes them (write_output holds them).
    OutputStream* w = &g.writer_stream;
    w->block = data;
    w->pending = len;
    write_output(w);
    w->block = nullptr;
    w->pending = 0;
}

// Writes back what a piece spilled.
void writer_put_store(PagedStore* st, uint32_t size) {
    store_seek(st, 0, 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0;
    uint32_t at = 0;
    while (at < size) {
        uint8_t header[SPILL_HEADER];
        uint32_t fields[3];
        if (size - at < SPILL_HEADER || store_read(st, header, SPILL_HEADER) != static_cast<int32_t>(SPILL_HEADER))
            fatal_error(12, 600, nullptr, CODE_INTERNAL);
        memcpy(fields, header, sizeof fields);
        at += SPILL_HEADER;
        const uint32_t len = fields[2];
        if (len > size - at) fatal_error(12, 600, nullptr, CODE_INTERNAL);
        if (len > cap) {
            free(buf);
            buf = static_cast<uint8_t*>(mem_alloc(len));
            if (!buf) fatal_error(20, 645, nullptr, 0);
            cap = len;
        }
        if (len && store_read(st, buf, static_cast<int32_t>(len)) != static_cast<int32_t>(len))
            fatal_error(12, 600, nullptr, CODE_INTERNAL);
        at += len;
        writer_put(static_cast<int32_t>(fields[0]), fields[1], buf, len);
    }
    free(buf);
}

unsigned writer_thread(void*) {
    Pipeline& g = g_pipe;
    lock();
    for (;;) {
        Piece* p = g.first;
        if (!p) {
            if (g.scheduler_done) break;
            wait_unlocked(g.ev_writer);
            continue;
        }
        if (OutRecord* r = p->first) {
            if (g.slow_writer && !producers_stalled()) {
                wait_unlocked(g.ev_writer);
                continue;
            }
            p->first = r->next;
            if (!p->first) p->last = nullptr;
            unlock();
            if (r->store) {
                writer_put_store(r->store, r->len);
                store_free(r->store);
                free(r->store);
            } else {
                writer_put(r->file, r->write, r->data(), r->len);
            }
            lock();
            if (!r->store) {
                p->mem -= r->len;
                g.mem -= r->len;
            }
            free(r);
            wake_producer(p);
            continue;
        }
        if (!p->done) {
            wait_unlocked(g.ev_writer);
            continue;
        }
        if (p->failed) {
            unlock();
            fatal_error(p->module, p->line, p->has_path ? p->path : nullptr, p->code);
        }
        g.first = p->next;
        if (!g.first) g.last = nullptr;
        g.queued--;
        plat_event_close(p->ev_room);
        if (p->ev_input) plat_event_close(p->ev_input);
        if (p->ev_failed) plat_event_close(p->ev_failed);
        free(p);
        // The next piece may have been waiting for room as the first one.
        if (g.first) wake_producer(g.first);
        wake_scheduler();
    }
    unlock();
    if (g.file >= 0) file_size_set(g.file, g.file_sent);
    return 0;
}

} // namespace

namespace {

// --- a piece's runner: its nested stages, as one scheduler moves them ------------------

// The scheduler's states, per piece.
enum class State {
    NEXT_CHUNK,  // taking the piece's next chunk
    DISPATCH,    // giving the chunk to its stage, or to the output as plain bytes
    FEED_STAGES, // waiting for a stage to ask for input, hand over output or finish
    STOP,        // the piece's input has ended, or it failed
};

struct Runner {
    Piece* piece;
    State state;
    InItem* item;     // the current chunk
    const uint8_t* chunk;
    uint32_t chunk_len;
    int32_t file;     // data file of the last chunk, -2 before the first
    bool failed;
    GrowArray live;   // StageNode*, outermost first
};

// Runners whose stages were left waiting.
GrowArray g_abandoned;
// Set when a piece's data ended with a stage still waiting for input.
bool g_stages_unfinished;

StageNode* node_at(Runner* s, uint32_t i) { return static_cast<StageNode*>(s->live.items[i]); }
StageNode* last_node(Runner* s) { return s->live.count ? node_at(s, s->live.count - 1) : nullptr; }

bool is_stage_type(uint32_t type) { return type != SEG_FILE_START && type != SEG_RESUME; }

// A failure of the piece: it stops here and is reported in its turn.
void runner_fail(Runner* s, unsigned module, unsigned line, uint32_t code) {
    code = resolve_code(code);
    lock();
    note_failure(s->piece, module, line, nullptr, code);
    unlock();
    s->failed = true;
    s->state = State::STOP;
}

void write_to_output(Runner* s, const uint8_t* data, uint32_t len) { append_output(s->piece, s->file, 1, data, len); }

void deliver(StageNode* q, const uint8_t* data, uint32_t len, bool signal) {
    StageContext* c = q->ctx;
    c->in_len = len;
    if (len) memcpy(c->in_base, data, len);
    q->bytes_fed += len;
    if (signal) plat_event_set(c->ev_input_ready);
}

StageNode* create_node(Runner* s, uint32_t type, uint32_t offset, const InItem* item) {
    auto* q = static_cast<StageNode*>(mem_alloc(sizeof(StageNode)));
    if (!q) return runner_fail(s, 20, 436, 0), nullptr;
    memset(q, 0, sizeof *q);
    auto* c = static_cast<StageContext*>(mem_alloc(sizeof(StageContext)));
    if (!c) return runner_fail(s, 20, 442, 0), nullptr;
    memset(c, 0, sizeof *c);
    q->ctx = c;
    c->out_base = c->out_pos = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    if (!c->out_base) return runner_fail(s, 20, 450, 0), nullptr;
    c->out_size = CHANNEL_BLOCK_SIZE;
    c->in_base = c->in_pos = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    if (!c->in_base) return runner_fail(s, 20, 456, 0), nullptr;
    PlatEvent** events[] = {&c->ev_input_wanted, &c->ev_input_ready, &c->ev_output_taken, &c->ev_output_ready,
                            &c->ev_finished};
    for (PlatEvent** e : events) {
        *e = plat_event_create(false, false);
        if (!*e) return runner_fail(s, 20, 442, 0), nullptr;
    }
    q->stage_type = type;
    q->start_offset = offset;
    q->end_offset = item->end_offset;
    c->in_total = q->end_offset - q->start_offset;
    q->entry_index = item->index;
    c->instance = item->claim.instance;
    c->record = item->claim.record;
    c->piece = s->piece;
    return q;
}

void release_node(StageNode* q) {
    StageContext* c = q->ctx;
    PlatEvent* events[] = {c->ev_input_wanted, c->ev_input_ready, c->ev_output_taken, c->ev_output_ready,
                           c->ev_finished};
    for (PlatEvent* e : events) plat_event_close(e);
    free(c->in_base);
    free(c->out_base);
    free(c);
    free(q);
}

bool stage_thread_start(Runner* s, StageNode* q) {
    const PlatThreadProc entry = stage_launch(q->stage_type, q->ctx);
    if (!entry) {
        plat_set_last_error(ERROR_INVALID_INDEX);
        runner_fail(s, 20, 332, 0);
        return false;
    }
    if (!run_on_worker(entry, q->ctx)) {
        runner_fail(s, 20, 336, 0);
        return false;
    }
    return true;
}

// The runner's next chunk; the piece's end stops it.
void next_chunk(Runner* s) {
    free(s->item);
    s->item = nullptr;
    Piece* p = s->piece;
    lock();
    while (!p->in_first) {
        if (p->failed) {
            // A stage of it has failed while it waited for input.
            unlock();
            s->failed = true;
            s->state = State::STOP;
            return;
        }
        p->waiting_input = true;
        wait_unlocked(p->ev_input);
        p->waiting_input = false;
    }
    InItem* it = p->in_first;
    p->in_first = it->next;
    if (!p->in_first) p->in_last = nullptr;
    g_pipe.in_bytes -= it->len;
    wake_scheduler();
    unlock();
    s->item = it;
    if (it->end) {
        s->state = State::STOP;
        return;
    }
    s->chunk = it->data();
    s->chunk_len = it->len;
    s->state = State::DISPATCH;
}

void dispatch(Runner* s) {
    const InItem* it = s->item;
    const uint32_t index = it->index;
    const SegmentEntry entry = segment_entry(index);
    if (it->file != s->file) {
        // The writer moves to the file when it gets here, as one scheduler would at this chunk.
        s->file = it->file;
        append_output(s->piece, s->file, 0, nullptr, 0);
    }
    if (entry.type == SEG_FILE_START || (entry.type == SEG_RESUME && s->live.count == 0)) {
        write_to_output(s, s->chunk, s->chunk_len);
        s->state = State::NEXT_CHUNK;
        return;
    }
    if (entry.type == SEG_RESUME) {
        StageNode* q = last_node(s);
        q->waiting_for_input = 0;
        deliver(q, s->chunk, s->chunk_len, true);
        s->state = State::FEED_STAGES;
        return;
    }
    for (uint32_t i = 0; i < s->live.count; i++) {
        StageNode* q = node_at(s, i);
        if (q->entry_index == index) {
            // The segment goes on from an earlier block.
            q->waiting_for_input = 0;
            deliver(q, s->chunk, s->chunk_len, true);
            s->state = State::FEED_STAGES;
            return;
        }
    }
    // The rest of a segment whose stage has ended: its unread tail, come in a later
    // block.  A new stage on it would take the bytes that follow as its input.
    if (!it->fresh) {
        s->state = State::NEXT_CHUNK;
        return;
    }
    // A nesting deeper than one wait can watch ends the run where the wait fails.
    if (s->live.count >= MAX_LIVE_STAGES) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        runner_fail(s, 20, 831, 0);
        return;
    }
    StageNode* q = create_node(s, entry.type, entry.offset, it);
    if (!q) return;
    q->parent = last_node(s);
    grow_array_push(&s->live, q);
    deliver(q, s->chunk, s->chunk_len, false);
    if (!stage_thread_start(s, q)) {
        // No thread runs it, so nothing will ever signal it.
        grow_array_remove(&s->live, s->live.count - 1);
        release_node(q);
        return;
    }
    s->state = State::FEED_STAGES;
}

// The piece's file, as the writer's cursor will name it when it takes this output.
void set_out_path(Runner* s, StageContext* c);

void hand_over_outermost(Runner* s, StageNode* q) {
    StageContext* c = q->ctx;
    write_to_output(s, c->out_base, c->out_size);
    set_out_path(s, c);
    c->out_size = CHANNEL_BLOCK_SIZE;
    plat_event_set(c->ev_output_taken);
}

void feed_stages(Runner* s) {
    PlatEvent* events[3 * MAX_LIVE_STAGES + 1];
    const uint32_t n = s->live.count;
    for (uint32_t i = 0; i < n; i++) {
        StageContext* c = node_at(s, i)->ctx;
        events[3 * i] = c->ev_input_wanted;
        events[3 * i + 1] = c->ev_output_ready;
        events[3 * i + 2] = c->ev_finished;
    }
    events[3 * n] = s->piece->ev_failed;
    uint32_t w = plat_event_wait_any(events, 3 * n + 1, PLAT_WAIT_INFINITE);
    if (w == 3 * n) {
        // One of its stages has failed and waits for the end: so does the piece.
        s->failed = true;
        s->state = State::STOP;
        return;
    }
    if (w > 3 * n) {
        runner_fail(s, 20, 831, 0);
        return;
    }
    const uint32_t i = w / 3;
    StageNode* q = node_at(s, i);
    switch (w % 3) {
    case 0: // input wanted
        q->ctx->chained_input = 0;
        if (q->inner_done) {
            q->inner_done = 0;
            q->ctx->chained_input = 1;
            deliver(q, nullptr, 0, true);
        } else {
            q->waiting_for_input = 1;
            if (i == n - 1) s->state = State::NEXT_CHUNK;
        }
        break;
    case 1: // output ready
        if (q->stage_type != STAGE_CABINET) {
            progress_add(q->stage_type == STAGE_CHM ? 3 * q->bytes_fed : q->bytes_fed);
            q->bytes_fed = 0;
        }
        if (i > 0)
            q->output_pending = 1;
        else
            hand_over_outermost(s, q);
        break;
    default: // finished
        if (i > 0) {
            StageNode* p = node_at(s, i - 1);
            if (q->parent == p)
                p->inner_done = 1;
            else if (p->waiting_for_input && i == n - 1)
                s->state = State::NEXT_CHUNK;
        }
        grow_array_remove(&s->live, i);
        release_node(q);
        if (s->live.count == 0) s->state = State::NEXT_CHUNK;
        break;
    }
}

// Moves output between neighbours and ends the input of stages whose inner stage has
// finished.
void passes(Runner* s) {
    for (uint32_t i = 1; i < s->live.count; i++) {
        StageNode* p = node_at(s, i - 1);
        StageNode* q = node_at(s, i);
        if (p->waiting_for_input && q->output_pending) {
            p->waiting_for_input = q->output_pending = 0;
            p->ctx->chained_input = 1;
            deliver(p, q->ctx->out_base, q->ctx->out_size, true);
            q->ctx->out_size = CHANNEL_BLOCK_SIZE;
            plat_event_set(q->ctx->ev_output_taken);
            s->state = State::FEED_STAGES;
        }
    }
    for (uint32_t i = 0; i < s->live.count; i++) {
        StageNode* q = node_at(s, i);
        if (q->waiting_for_input && q->inner_done) {
            q->inner_done = 0;
            q->ctx->chained_input = 1;
            q->waiting_for_input = 0;
            deliver(q, nullptr, 0, true);
            s->state = State::FEED_STAGES;
        }
    }
}

unsigned runner_thread(void* arg) {
    Runner* s = static_cast<Runner*>(arg);
    s->state = State::NEXT_CHUNK;
    s->file = -2;
    for (;;) {
        switch (s->state) {
        case State::NEXT_CHUNK:
            next_chunk(s);
            break;
        case State::DISPATCH:
            dispatch(s);
            break;
        case State::FEED_STAGES:
            feed_stages(s);
            break;
        case State::STOP:
            break;
        }
        if (s->state == State::STOP) break;
        passes(s);
    }
    Piece* p = s->piece;
    if (s->live.count) {
        // Stages still live wanted more than their piece holds (or the piece failed): they
        // are left waiting, and what they use stays listed.  Their output is cut short,
        // which ends the run once the scheduler has ended.
        lock();
        if (!s->failed) g_stages_unfinished = true;
        grow_array_push(&g_abandoned, s);
        unlock();
    } else {
        free(s->item);
        grow_array_clear(&s->live);
        free(s);
    }
    finish_piece(p);
    return 0;
}

} // namespace

namespace {

// The scheduler asks for a file and a stage end at every chunk and every new stage; a
// package with thousands of small staged files has tens of thousands of segment
// entries, so both answers come from an index built once per segment table and walked
// forward, never from a scan of the whole table each time.
struct SegmentIndex {
    const uint8_t* table = nullptr; // the table the index was built for
    uint32_t count = 0;
    uint32_t entries = 0;
    GrowValueArray next_resume;     // per entry: offset of the first SEG_RESUME after it, or 0
    // file_index_for_offset's walk, resumed where the last call stopped
    uint32_t last_offset = 0;
    uint32_t seg_pos = 0;           // segment entries with offset <= last_offset counted so far
    int64_t file_starts = 0;        // SEG_FILE_START entries among them
    uint32_t entry_pos = 0;         // entries walked
    int64_t data_files = 0, empty_files = 0;
};
SegmentIndex g_index;

void reset_walk(SegmentIndex* x) {
    x->last_offset = 0;
    x->seg_pos = 0;
    x->file_starts = 0;
    x->entry_pos = 0;
    x->data_files = x->empty_files = 0;
}

SegmentIndex* segment_index() {
    SegmentIndex* x = &g_index;
    if (x->table == g_segments.data && x->count == g_segments.count && x->entries == entry_count()) return x;
    grow_values_clear(&x->next_resume);
    for (uint32_t i = 0; i < g_segments.count; i++) grow_values_push(&x->next_resume, 0);
    uint32_t resume = 0;
    for (uint32_t i = g_segments.count; i-- > 0;) {
        x->next_resume.items[i] = resume;
        if (segment_entry(i).type == SEG_RESUME) resume = segment_entry(i).offset;
    }
    x->table = g_segments.data;
    x->count = g_segments.count;
    x->entries = entry_count();
    reset_walk(x);
    return x;
}

} // namespace

uint32_t find_stage_end(uint32_t offset) {
    SegmentIndex* x = segment_index();
    // The last stage entry at this offset; entries are in ascending offset order.
    uint32_t lo = 0, hi = g_segments.count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (segment_entry(mid).offset <= offset)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (uint32_t i = lo; i-- > 0;) {
        SegmentEntry e = segment_entry(i);
        if (e.offset != offset) break;
        if (is_stage_type(e.type)) return x->next_resume.items[i];
    }
    // No such stage entry: the first SEG_RESUME at all, as a walk from the end finds it.
    for (uint32_t i = 0; i < g_segments.count; i++)
        if (segment_entry(i).type == SEG_RESUME) return segment_entry(i).offset;
    return 0;
}

int32_t file_index_for_offset(uint32_t offset) {
    const uint32_t n = entry_count();
    if (n == 0) return -1;
    SegmentIndex* x = segment_index();
    if (offset < x->last_offset) reset_walk(x);
    x->last_offset = offset;
    // c: the SEG_FILE_START entries at or before the offset.
    while (x->seg_pos < g_segments.count && segment_entry(x->seg_pos).offset <= offset) {
        if (segment_entry(x->seg_pos).type == SEG_FILE_START) x->file_starts++;
        x->seg_pos++;
    }
    // Walk the entries until as many data files were passed as file starts remain once
    // the empty files' own starts are taken off.
    while (x->entry_pos < n && x->data_files != x->file_starts - x->empty_files) {
        uint32_t i = x->entry_pos++;
        if (entry_is_empty_file(i))
            x->empty_files++;
        else if (entry_is_data_file(i))
            x->data_files++;
    }
    return static_cast<int32_t>(x->data_files - 1);
}

void file_size_at_least(int32_t file, uint32_t count) {
    if (file < 0 || static_cast<uint32_t>(file) >= g_entries.data_sizes.count) return;
    uint32_t& size = g_entries.data_sizes.items[file];
    if (size <= count) size = count + 1;
}

void file_size_set(int32_t file, uint32_t count) {
    if (file < 0 || static_cast<uint32_t>(file) >= g_entries.data_sizes.count) return;
    g_entries.data_sizes.items[file] = count;
}


namespace {

// --- the scheduler thread: cutting the stream into pieces -------------------------------

// Entry index of each data file, for the stages' out_path.  Built before the first
// runner starts and only read after.
GrowValueArray g_data_file_entries;

void build_data_file_entries() {
    grow_values_clear(&g_data_file_entries);
    for (uint32_t i = 0; i < entry_count(); i++)
        if (entry_is_data_file(i)) grow_values_push(&g_data_file_entries, i);
}

void set_out_path(Runner* s, StageContext* c) {
    if (s->file < 0 || static_cast<uint32_t>(s->file) >= g_data_file_entries.count) return;
    memset(c->out_path, 0, sizeof c->out_path);
    compose_entry_path(g_data_file_entries.items[s->file] + 1, c->out_path);
}

struct Cutter {
    const uint8_t* block;   // the reader's block (it waits until the block is dispatched)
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
    auto* r = static_cast<Runner*>(mem_alloc(sizeof(Runner)));
    if (!r) fatal_error(20, 436, nullptr, 0);
    new (r) Runner{};
    r->piece = p;
    lock();
    scheduler_wait(alone ? Until::ALONE_SLOT : Until::PIECE_SLOT);
    enqueue_piece(p);
    g_pipe.running++;
    if (alone) g_pipe.alone_running = true;
    unlock();
    if (!run_on_worker(runner_thread, r)) fatal_error(20, 336, nullptr, 0);
    c->piece = p;
}

void queue_input(Piece* p, InItem* it) {
    lock();
    scheduler_wait(Until::INPUT_ROOM, it->len);
    if (p->in_last)
        p->in_last->next = it;
    else
        p->in_first = it;
    p->in_last = it;
    g_pipe.in_bytes += it->len;
    plat_event_set(p->ev_input);
    unlock();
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
        lock();
        scheduler_wait(Until::QUEUE_ROOM);
        enqueue_piece(p);
        unlock();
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
// held and what it spilled.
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
        std::fprintf(stderr, "pipeline: at most %llu bytes held in memory, %llu bytes spilled\n",
                     static_cast<unsigned long long>(g_pipe.peak_mem), static_cast<unsigned long long>(g_pipe.spilled));
#endif
}

} // namespace

void stage_failed(StageContext* ctx, unsigned module, unsigned line, const char* path, uint32_t code) {
    Piece* p = ctx ? static_cast<Piece*>(ctx->piece) : nullptr;
    if (!p) fatal_error(module, line, path, code);
    code = resolve_code(code);
    lock();
    note_failure(p, module, line, path, code);
    plat_event_set(p->ev_input);
    unlock();
    plat_event_set(p->ev_failed);
#if defined(TROV_FUZZ)
    for (;;) {
        plat_event_wait(ctx->ev_input_ready, PLAT_WAIT_INFINITE);
        channel_leave_if_ending(ctx);
    }
#else
    wait_for_the_end();
#endif
}

bool scheduler_stages_unfinished() { return g_stages_unfinished; }

#if defined(TROV_FUZZ)
void scheduler_end_abandoned() {
    for (uint32_t r = 0; r < g_abandoned.count; r++) {
        auto* s = static_cast<Runner*>(g_abandoned.items[r]);
        for (uint32_t i = 0; i < s->live.count; i++) {
            StageContext* c = node_at(s, i)->ctx;
            c->ending = 1;
            plat_event_set(c->ev_input_ready);
            plat_event_set(c->ev_output_taken);
        }
        // A stage that had finished before its runner stopped has signalled already.
        for (uint32_t i = 0; i < s->live.count; i++) {
            StageNode* q = node_at(s, i);
            plat_event_wait(q->ctx->ev_finished, PLAT_WAIT_INFINITE);
            release_node(q);
        }
        free(s->item);
        grow_array_clear(&s->live);
        free(s);
    }
    grow_array_clear(&g_abandoned);
}
#endif

unsigned scheduler_thread(void* output_stream) {
    // A run's table is indexed afresh: an earlier run's table may have lain at the same
    // address with the same count.
    g_index.table = nullptr;
    g_stages_unfinished = false;
    Pipeline& g = g_pipe;
    // Each run starts from an empty queue (the fuzz targets run many in one process).
    g.first = g.last = nullptr;
    g.queued = g.running = 0;
    g.alone_running = g.any_failed = g.scheduler_waiting = g.scheduler_done = g.slow_writer = false;
    g.mem = g.peak_mem = g.in_bytes = g.spilled = 0;
    auto* out = static_cast<OutputStream*>(output_stream);
    if (!g.lock && !(g.lock = plat_lock_create())) fatal_error(20, 124, nullptr, 0);
    if (!g.ev_scheduler && !(g.ev_scheduler = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    if (!g.ev_writer && !(g.ev_writer = plat_event_create(false, false))) fatal_error(20, 124, nullptr, 0);
    const uint32_t processors = plat_processor_count();
    g.max_running = processors < MAX_PIECES_RUNNING ? processors : MAX_PIECES_RUNNING;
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
    segment_index();
    build_data_file_entries();
    PlatThread* writer = plat_thread_create(writer_thread, nullptr);
    if (!writer) fatal_error(20, 124, nullptr, 0);

    Cutter c = {};
    for (;;) {
        PlatEvent* waits[2] = {pipeline_data_ready, pipeline_data_end};
        if (plat_event_wait_any(waits, 2, PLAT_WAIT_INFINITE) != 0) break;
        c.received += out->pending;
        c.block = out->block;
        c.block_pos = 0;
        while (cut_chunk(&c)) {
        }
        plat_event_set(pipeline_block_done);
    }
    end_piece(&c);
    close_plain(&c);
    lock();
    g.scheduler_done = true;
    plat_event_set(g.ev_writer);
    unlock();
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
    plat_event_set(pipeline_block_done);
    return 0;
}
