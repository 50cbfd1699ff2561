#include "pipeline/piece_runner.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/grow_array.h"
#include "common/memory.h"
#include "common/progress.h"
#include "package/entry_tables.h"
#include "pipeline/kept_threads.h"
#include "pipeline/ordered_output.h"
#include "pipeline/output_writer.h"
#include "pipeline/segment_table.h"
#include "pipeline/stage_launch.h"
#include "platform/platform.h"

bool g_stages_unfinished;

namespace {

constexpr uint32_t ERROR_INVALID_INDEX = 1413;

[[noreturn]] void wait_for_the_end() {
    for (;;) plat_sleep(1000000);
}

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

StageNode* node_at(Runner* s, uint32_t i) { return static_cast<StageNode*>(s->live.items[i]); }
StageNode* last_node(Runner* s) { return s->live.count ? node_at(s, s->live.count - 1) : nullptr; }

// A failure of the piece: it stops here and is reported in its turn.
void runner_fail(Runner* s, unsigned module, unsigned line, uint32_t code) {
    code = resolve_code(code);
    pipe_lock();
    note_failure(s->piece, module, line, nullptr, code);
    pipe_unlock();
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

// Contexts of stages that finished, kept with their buffers and events for the next
// stages: thousands of small pieces would otherwise make and close five events and
// allocate two channel blocks for every stage.  Few are kept, as each block holds the
// memory its stage touched.  Under the pipeline's lock.
constexpr uint32_t SPARE_CONTEXTS = 8;
StageContext* g_spare_contexts[SPARE_CONTEXTS];
uint32_t g_spare_count;

StageContext* spare_context() {
    pipe_lock();
    StageContext* c = g_spare_count ? g_spare_contexts[--g_spare_count] : nullptr;
    pipe_unlock();
    if (!c) return nullptr;
    StageContext kept = *c;
    memset(c, 0, sizeof *c);
    c->in_base = c->in_pos = kept.in_base;
    c->out_base = c->out_pos = kept.out_base;
    c->out_size = CHANNEL_BLOCK_SIZE;
    // Every signal of a finished stage has been taken by its waiter.
    c->ev_input_wanted = kept.ev_input_wanted;
    c->ev_input_ready = kept.ev_input_ready;
    c->ev_output_taken = kept.ev_output_taken;
    c->ev_output_ready = kept.ev_output_ready;
    c->ev_finished = kept.ev_finished;
    return c;
}

StageNode* create_node(Runner* s, uint32_t type, uint32_t offset, const InItem* item) {
    auto* q = static_cast<StageNode*>(mem_alloc(sizeof(StageNode)));
    if (!q) return runner_fail(s, 20, 436, 0), nullptr;
    memset(q, 0, sizeof *q);
    StageContext* c = spare_context();
    if (!c) {
        c = static_cast<StageContext*>(mem_alloc(sizeof(StageContext)));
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
    }
    q->ctx = c;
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

void free_context(StageContext* c) {
    PlatEvent* events[] = {c->ev_input_wanted, c->ev_input_ready, c->ev_output_taken, c->ev_output_ready,
                           c->ev_finished};
    for (PlatEvent* e : events) plat_event_close(e);
    free(c->in_base);
    free(c->out_base);
    free(c);
}

// A stage that has finished (or never ran): its context is kept for the next one.
void release_node(StageNode* q) {
    StageContext* c = q->ctx;
    free(q);
    pipe_lock();
    const bool kept = g_spare_count < SPARE_CONTEXTS;
    if (kept) g_spare_contexts[g_spare_count++] = c;
    pipe_unlock();
    if (!kept) free_context(c);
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
    pipe_lock();
    while (!p->in_first) {
        if (p->failed) {
            // A stage of it has failed while it waited for input.
            pipe_unlock();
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
    pipe_unlock();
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

GrowValueArray g_data_file_entries;

// The piece's file, as the writer's cursor will name it when it takes this output.
void set_out_path(Runner* s, StageContext* c) {
    if (s->file < 0 || static_cast<uint32_t>(s->file) >= g_data_file_entries.count) return;
    memset(c->out_path, 0, sizeof c->out_path);
    compose_entry_path(g_data_file_entries.items[s->file] + 1, c->out_path);
}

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
        pipe_lock();
        if (!s->failed) g_stages_unfinished = true;
        grow_array_push(&g_abandoned, s);
        pipe_unlock();
    } else {
        free(s->item);
        grow_array_clear(&s->live);
        free(s);
    }
    finish_piece(p);
    return 0;
}
} // namespace

void build_data_file_entries() {
    grow_values_clear(&g_data_file_entries);
    for (uint32_t i = 0; i < entry_count(); i++)
        if (entry_is_data_file(i)) grow_values_push(&g_data_file_entries, i);
}

void start_runner(Piece* p) {
    auto* r = static_cast<Runner*>(mem_alloc(sizeof(Runner)));
    if (!r) fatal_error(20, 436, nullptr, 0);
    new (r) Runner{};
    r->piece = p;
    if (!run_on_worker(runner_thread, r)) fatal_error(20, 336, nullptr, 0);
}

void stage_failed(StageContext* ctx, unsigned module, unsigned line, const char* path, uint32_t code) {
    Piece* p = ctx ? static_cast<Piece*>(ctx->piece) : nullptr;
    if (!p) fatal_error(module, line, path, code);
    code = resolve_code(code);
    pipe_lock();
    note_failure(p, module, line, path, code);
    plat_event_set(p->ev_input);
    pipe_unlock();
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

#if defined(TROV_FUZZ)
void runners_end_abandoned() {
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
            free_context(q->ctx);
            free(q);
        }
        free(s->item);
        grow_array_clear(&s->live);
        free(s);
    }
    grow_array_clear(&g_abandoned);
}
#endif
