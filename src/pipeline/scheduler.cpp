#include "pipeline/scheduler.h"

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/grow_array.h"
#include "common/memory.h"
#include "package/entry_tables.h"
#include "pipeline/output_writer.h"
#include "pipeline/pipeline_entry.h"
#include "common/progress.h"
#include "pipeline/stage_launch.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t ERROR_INVALID_INDEX = 1413;
constexpr uint32_t UNBOUNDED = 0xFFFFFFFFu;

// The scheduler's states.
enum class State {
    WAIT_DATA,   // waiting for the reader's next block, or for the end of the data
    NEXT_CHUNK,  // cutting the next chunk of the current block along the segment table
    DISPATCH,    // giving the chunk to the writer or to a stage
    FEED_STAGES, // waiting for a stage to ask for input, hand over output or finish
    STOP,        // the data has ended
};

struct Scheduler {
    OutputStream* out;
    State state;
    uint8_t* copy;          // the current block, copied
    uint32_t copy_pos;
    uint32_t received, dispatched;
    uint32_t next;          // index of the next segment entry
    uint32_t seg_left;      // bytes left in the current segment
    bool segment_start;     // the chunk is the first of its segment
    const uint8_t* chunk;
    uint32_t chunk_len;
    int32_t file;           // current data file, -1 before the first
    uint32_t file_sent;     // bytes sent to it
    GrowArray live;         // StageNode*, outermost first
};

StageNode* node_at(Scheduler* s, uint32_t i) { return static_cast<StageNode*>(s->live.items[i]); }
StageNode* last_node(Scheduler* s) { return s->live.count ? node_at(s, s->live.count - 1) : nullptr; }

bool is_stage_type(uint32_t type) { return type != SEG_FILE_START && type != SEG_RESUME; }

// Bytes to the output writer; the stream's block pointer is restored afterwards, as the
// section reader still owns the block it pointed to.
void write_to_output(Scheduler* s, const uint8_t* data, uint32_t len) {
    s->file_sent += len;
    file_size_at_least(s->file, s->file_sent);
    const uint8_t* saved = s->out->block;
    s->out->block = data;
    s->out->pending = len;
    write_output(s->out);
    s->out->block = saved;
    s->out->pending = 0;
}

void deliver(StageNode* q, const uint8_t* data, uint32_t len, bool signal) {
    StageContext* c = q->ctx;
    c->in_len = len;
    if (len) memcpy(c->in_base, data, len);
    q->bytes_fed += len;
    if (signal) plat_event_set(c->ev_input_ready);
}

StageNode* create_node(uint32_t type, uint32_t offset, uint32_t entry_index) {
    auto* q = static_cast<StageNode*>(mem_alloc(sizeof(StageNode)));
    if (!q) fatal_error(20, 436, nullptr, 0);
    memset(q, 0, sizeof *q);
    auto* c = static_cast<StageContext*>(mem_alloc(sizeof(StageContext)));
    if (!c) fatal_error(20, 442, nullptr, 0);
    memset(c, 0, sizeof *c);
    q->ctx = c;
    c->out_base = c->out_pos = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    if (!c->out_base) fatal_error(20, 450, nullptr, 0);
    c->out_size = CHANNEL_BLOCK_SIZE;
    c->in_base = c->in_pos = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    if (!c->in_base) fatal_error(20, 456, nullptr, 0);
    PlatEvent** events[] = {&c->ev_input_wanted, &c->ev_input_ready, &c->ev_output_taken, &c->ev_output_ready,
                            &c->ev_finished};
    for (PlatEvent** e : events) {
        *e = plat_event_create(false, false);
        if (!*e) fatal_error(20, 442, nullptr, 0);
    }
    q->stage_type = type;
    q->start_offset = offset;
    q->end_offset = find_stage_end(offset);
    c->in_total = q->end_offset - q->start_offset;
    q->entry_index = entry_index;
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

// Stage threads are kept once they have run a stage and given the next stage to start:
// a package of thousands of small staged files would otherwise create and end a thread
// for every one of them, and a stage lives only as long as its stretch of the stream.
struct StageWorker {
    PlatEvent* go;          // auto reset: a stage has been handed to the worker
    PlatThreadProc entry;
    void* arg;
    StageWorker* next_idle;
};
StageWorker* g_idle_workers;
PlatLock* g_worker_lock;

unsigned stage_worker(void* p) {
    auto* w = static_cast<StageWorker*>(p);
    for (;;) {
        plat_event_wait(w->go, PLAT_WAIT_INFINITE);
        w->entry(w->arg); // the stage's module number is not read by anybody
        plat_lock_enter(g_worker_lock);
        w->next_idle = g_idle_workers;
        g_idle_workers = w;
        plat_lock_leave(g_worker_lock);
    }
}

void stage_thread_start(StageNode* q) {
    const PlatThreadProc entry = stage_launch(q->stage_type, q->ctx);
    if (!entry) {
        plat_set_last_error(ERROR_INVALID_INDEX);
        fatal_error(20, 332, nullptr, 0);
    }
    if (!g_worker_lock && !(g_worker_lock = plat_lock_create())) fatal_error(20, 336, nullptr, 0);
    plat_lock_enter(g_worker_lock);
    StageWorker* w = g_idle_workers;
    if (w) g_idle_workers = w->next_idle;
    plat_lock_leave(g_worker_lock);
    if (!w) {
        w = static_cast<StageWorker*>(mem_alloc(sizeof(StageWorker)));
        if (!w) fatal_error(20, 336, nullptr, 0);
        w->go = plat_event_create(false, false);
        if (!w->go) fatal_error(20, 336, nullptr, 0);
        PlatThread* thread = plat_thread_create(stage_worker, w);
        if (!thread) fatal_error(20, 336, nullptr, 0);
        plat_thread_close(thread); // workers live until the process ends
    }
    w->entry = entry;
    w->arg = q->ctx;
    plat_event_set(w->go);
}

void next_chunk(Scheduler* s) {
    if (s->dispatched >= s->received) {
        plat_event_set(pipeline_block_done);
        s->copy_pos = 0;
        s->state = State::WAIT_DATA;
        return;
    }
    s->segment_start = s->seg_left == 0;
    if (s->seg_left == 0) {
        if (s->next + 1 < g_segments.count)
            s->seg_left = segment_entry(s->next + 1).offset - segment_entry(s->next).offset;
        else
            s->seg_left = UNBOUNDED;
        s->next++;
    }
    uint32_t avail = s->received - s->dispatched;
    s->chunk_len = avail < s->seg_left ? avail : s->seg_left;
    s->chunk = s->copy + s->copy_pos;
    s->copy_pos += s->chunk_len;
    s->dispatched += s->chunk_len;
    if (s->seg_left != UNBOUNDED) s->seg_left -= s->chunk_len;
    s->state = State::DISPATCH;
}

void dispatch(Scheduler* s) {
    const uint32_t index = s->next - 1;
    const SegmentEntry entry = segment_entry(index);
    const int32_t f = file_index_for_offset(entry.offset);
    if (f != s->file) {
        if (s->file >= 0) file_size_set(s->file, s->file_sent);
        s->file_sent = 0;
        s->file = f;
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
    if (!s->segment_start) {
        s->state = State::NEXT_CHUNK;
        return;
    }
    // A nesting deeper than one wait can watch ends the run where the wait fails.
    if (s->live.count >= MAX_LIVE_STAGES) {
        plat_set_last_error(PLAT_ERROR_INVALID_PARAMETER);
        fatal_error(20, 831, nullptr, 0);
    }
    StageNode* q = create_node(entry.type, entry.offset, index);
    q->parent = last_node(s);
    grow_array_push(&s->live, q);
    deliver(q, s->chunk, s->chunk_len, false);
    stage_thread_start(q);
    s->state = State::FEED_STAGES;
}

void hand_over_outermost(Scheduler* s, StageNode* q) {
    StageContext* c = q->ctx;
    write_to_output(s, c->out_base, c->out_size);
    if (s->out->cursor.next_entry < entry_count()) {
        memset(c->out_path, 0, sizeof c->out_path);
        compose_entry_path(s->out->cursor.next_entry + 1, c->out_path);
    }
    c->out_size = CHANNEL_BLOCK_SIZE;
    plat_event_set(c->ev_output_taken);
}

void feed_stages(Scheduler* s) {
    PlatEvent* events[3 * MAX_LIVE_STAGES];
    const uint32_t n = s->live.count;
    for (uint32_t i = 0; i < n; i++) {
        StageContext* c = node_at(s, i)->ctx;
        events[3 * i] = c->ev_input_wanted;
        events[3 * i + 1] = c->ev_output_ready;
        events[3 * i + 2] = c->ev_finished;
    }
    uint32_t w = plat_event_wait_any(events, 3 * n, PLAT_WAIT_INFINITE);
    if (w >= 3 * n) fatal_error(20, 831, nullptr, 0);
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
void passes(Scheduler* s) {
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
bool g_stages_unfinished;
} // namespace

bool scheduler_stages_unfinished() { return g_stages_unfinished; }

unsigned scheduler_thread(void* output_stream) {
    // A run's table is indexed afresh: an earlier run's table may have lain at the same
    // address with the same count.
    g_index.table = nullptr;
    g_stages_unfinished = false;
    Scheduler s = {};
    s.out = static_cast<OutputStream*>(output_stream);
    s.state = State::WAIT_DATA;
    s.file = -1;
    for (;;) {
        switch (s.state) {
        case State::WAIT_DATA: {
            PlatEvent* waits[2] = {pipeline_data_ready, pipeline_data_end};
            uint32_t w = plat_event_wait_any(waits, 2, PLAT_WAIT_INFINITE);
            if (w == 0) {
                s.received += s.out->pending;
                free(s.copy);
                s.copy = static_cast<uint8_t*>(mem_alloc(s.out->pending));
                if (!s.copy) fatal_error(20, 645, nullptr, 0);
                memcpy(s.copy, s.out->block, s.out->pending);
                s.copy_pos = 0;
                s.state = State::NEXT_CHUNK;
            } else {
                s.state = State::STOP;
            }
            break;
        }
        case State::NEXT_CHUNK:
            next_chunk(&s);
            if (s.state == State::WAIT_DATA) continue; // no passes after a used-up block
            break;
        case State::DISPATCH:
            dispatch(&s);
            break;
        case State::FEED_STAGES:
            feed_stages(&s);
            break;
        case State::STOP:
            break;
        }
        if (s.state == State::STOP) break;
        passes(&s);
    }
    free(s.copy);
    if (s.file >= 0) file_size_set(s.file, s.file_sent);
    g_stages_unfinished = s.live.count > 0;
    plat_event_set(pipeline_block_done);
    grow_array_clear(&s.live);
    return 0;
}
