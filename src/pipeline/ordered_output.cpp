#include "pipeline/ordered_output.h"

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "pipeline/output_writer.h"
#include "pipeline/paged_store.h"
#include "pipeline/segment_table.h"
#include "platform/platform.h"

Pipeline g_pipe;

void pipe_lock() { plat_lock_enter(g_pipe.lock); }
void pipe_unlock() { plat_lock_leave(g_pipe.lock); }

void wait_unlocked(PlatEvent* ev) {
    pipe_unlock();
    plat_event_wait(ev, PLAT_WAIT_INFINITE);
    pipe_lock();
}

uint32_t resolve_code(uint32_t code) {
    if (code) return code;
    const uint32_t last = plat_last_error();
    return last ? last : CODE_INTERNAL;
}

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

namespace {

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
void wake_producer(Piece* p) {
    p->waiting_room = false;
    plat_event_set(p->ev_room);
}

} // namespace

void wake_scheduler() {
    g_pipe.scheduler_waiting = false;
    plat_event_set(g_pipe.ev_scheduler);
}

void append_output(Piece* p, int32_t file, uint32_t write, const uint8_t* data, uint32_t len) {
    pipe_lock();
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
        pipe_unlock();
        uint8_t header[SPILL_HEADER];
        const uint32_t fields[3] = {static_cast<uint32_t>(file), write, len};
        memcpy(header, fields, sizeof header);
        store_write(st, header, SPILL_HEADER);
        store_write(st, data, static_cast<int32_t>(len));
        pipe_lock();
        p->spill_size += static_cast<int32_t>(SPILL_HEADER + len);
        g_pipe.spilled += len;
        plat_event_set(g_pipe.ev_writer);
        pipe_unlock();
        return;
    }
    OutRecord* r = new_record(file, write, len);
    if (len) memcpy(r->data(), data, len);
    link_record(p, r);
    p->mem += len;
    g_pipe.mem += len;
    if (g_pipe.mem > g_pipe.peak_mem) g_pipe.peak_mem = g_pipe.mem;
    plat_event_set(g_pipe.ev_writer);
    pipe_unlock();
}

void finish_piece(Piece* p) {
    pipe_lock();
    seal_spill(p);
    p->done = true;
    if (p->staged) {
        g_pipe.running--;
        if (p->alone) g_pipe.alone_running = false;
    }
    plat_event_set(g_pipe.ev_writer);
    wake_scheduler();
    pipe_unlock();
}

namespace {

// Pieces the writer is done with, kept with their events for the next ones: a package
// of thousands of small pieces would otherwise make and close three events for each
// (under Wine each a round trip to its server).  Under the lock.
Piece* g_spare_pieces;
uint32_t g_spare_count;
constexpr uint32_t SPARE_PIECES = 256;

} // namespace

Piece* new_piece(bool staged) {
    pipe_lock();
    Piece* p = g_spare_pieces;
    if (p) {
        g_spare_pieces = p->next;
        g_spare_count--;
    }
    pipe_unlock();
    if (p) {
        PlatEvent* room = p->ev_room;
        PlatEvent* input = p->ev_input;
        PlatEvent* failed = p->ev_failed;
        memset(p, 0, sizeof *p);
        // A signal left in an auto-reset event only wakes its next waiter once more,
        // and every wait on them looks again at what it waits for; the manual one is
        // cleared.
        p->ev_room = room;
        p->ev_input = input;
        p->ev_failed = failed;
        if (p->ev_failed) plat_event_reset(p->ev_failed);
    } else {
        p = static_cast<Piece*>(mem_alloc(sizeof(Piece)));
        if (!p) fatal_error(20, 436, nullptr, 0);
        memset(p, 0, sizeof *p);
        p->ev_room = plat_event_create(false, false);
        if (!p->ev_room) fatal_error(20, 436, nullptr, 0);
    }
    p->staged = staged;
    if (staged && !p->ev_input) {
        p->ev_input = plat_event_create(false, false);
        p->ev_failed = plat_event_create(true, false);
        if (!p->ev_input || !p->ev_failed) fatal_error(20, 436, nullptr, 0);
    }
    return p;
}

void enqueue_piece(Piece* p) {
    if (g_pipe.last)
        g_pipe.last->next = p;
    else
        g_pipe.first = p;
    g_pipe.last = p;
    g_pipe.queued++;
}

namespace {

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

} // namespace

unsigned writer_thread(void*) {
    Pipeline& g = g_pipe;
    pipe_lock();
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
            pipe_unlock();
            if (r->store) {
                writer_put_store(r->store, r->len);
                store_free(r->store);
                free(r->store);
            } else {
                writer_put(r->file, r->write, r->data(), r->len);
            }
            pipe_lock();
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
            pipe_unlock();
            fatal_error(p->module, p->line, p->has_path ? p->path : nullptr, p->code);
        }
        g.first = p->next;
        if (!g.first) g.last = nullptr;
        g.queued--;
        if (g_spare_count < SPARE_PIECES) {
            p->next = g_spare_pieces;
            g_spare_pieces = p;
            g_spare_count++;
        } else {
            plat_event_close(p->ev_room);
            if (p->ev_input) plat_event_close(p->ev_input);
            if (p->ev_failed) plat_event_close(p->ev_failed);
            free(p);
        }
        // The next piece may have been waiting for room as the first one.
        if (g.first) wake_producer(g.first);
        wake_scheduler();
    }
    pipe_unlock();
    if (g.file >= 0) file_size_set(g.file, g.file_sent);
    return 0;
}
