#include "stages/core/worker_pool.h"

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

namespace {

constexpr unsigned MAX_WORKERS = 64;

// The process's one pool.  The lock guards the queue, the counts and every task's done
// flag; the tasks' own memory belongs to whoever holds the task.
struct Pool {
    PlatLock* lock;
    PlatEvent* ev_work;   // auto-reset: a task may be waiting for a worker
    PoolTask* head;       // queue of tasks not yet started, oldest first
    PoolTask* tail;
    unsigned threads;     // worker threads started
    unsigned running;     // tasks being run
    unsigned limit;       // tasks that may run at once: the budget
};

Pool g_pool;
// What the tasks out of every stage hold together (ordered_work_full keeps it below
// ORDERED_WORK_ALL_BYTES, beside one task of each stage).
std::atomic<uint64_t> g_bytes_out{0};
// 0: not set up; 1: being set up by one thread; 2: ready; 3: could not be set up.
std::atomic<int> g_pool_state{0};
std::atomic<unsigned> g_size{0};
std::atomic<unsigned> g_size_override{0};

unsigned default_size() {
#if defined(TROV_FUZZ)
    // A fuzz input that fails jumps back out of the stage from its own thread, past the
    // take-back that would wait for its tasks: the fuzz build works alone.
    return 1;
#else
    char text[16];
    if (plat_getenv("TROV_WORKERS", text, sizeof text)) {
        char* end = nullptr;
        const long n = strtol(text, &end, 10);
        if (end != text && *end == '\0' && n >= 1 && n <= static_cast<long>(MAX_WORKERS))
            return static_cast<unsigned>(n);
    }
    const uint32_t n = plat_processor_count();
    return n < MAX_WORKERS ? n : MAX_WORKERS;
#endif
}

// A worker may start the head task while fewer than the budget run.  Called with the lock.
bool can_start() { return g_pool.head && g_pool.running < g_pool.limit; }

unsigned worker(void*) {
    Pool& p = g_pool;
    for (;;) {
        plat_lock_enter(p.lock);
        while (!can_start()) {
            plat_lock_leave(p.lock);
            plat_event_wait(p.ev_work, PLAT_WAIT_INFINITE);
            plat_lock_enter(p.lock);
        }
        PoolTask* t = p.head;
        p.head = t->queue_next;
        if (!p.head) p.tail = nullptr;
        p.running++;
        // The event is auto-reset and one set may stand for many tasks: pass it on.
        const bool more = can_start();
        plat_lock_leave(p.lock);
        if (more) plat_event_set(p.ev_work);

        while (t) {
            // Read before done: once the owner has seen done it may free the task.
            PoolTask* next = t->group_next;
            t->run(t);
            plat_lock_enter(p.lock);
            t->done = true;
            // Only a waiting owner is woken, under the lock: once it has seen done (which
            // needs the lock) it may end its work and close the event.
            if (t->owner->waiting) plat_event_set(t->owner->ev_done);
            plat_lock_leave(p.lock);
            t = next;
        }

        plat_lock_enter(p.lock);
        p.running--;
        const bool next = can_start();
        plat_lock_leave(p.lock);
        if (next) plat_event_set(p.ev_work);
    }
}

// Starts threads until limit run; fewer when the system refuses more.  With the lock.
// Most of a small package's workers get no task, and its run may end right after they
// were made: on Windows plat_thread_create returns only once the thread runs, as a
// process that ends while a thread of it is still being set up can crash under Wine.
void start_threads(unsigned limit) {
    while (g_pool.threads < limit) {
        PlatThread* t = plat_thread_create(worker, nullptr);
        if (!t) break;
        plat_thread_close(t);
        g_pool.threads++;
    }
    g_pool.limit = g_pool.threads < limit ? g_pool.threads : limit;
}

// Sets the pool up once; false when it cannot work (no lock, event or thread).
bool pool_ready() {
    int state = g_pool_state.load();
    if (state == 0) {
        int expected = 0;
        if (g_pool_state.compare_exchange_strong(expected, 1)) {
            g_pool.lock = plat_lock_create();
            g_pool.ev_work = plat_event_create(false, false);
            bool ok = g_pool.lock && g_pool.ev_work;
            if (ok) {
                plat_lock_enter(g_pool.lock);
                start_threads(worker_pool_size());
                ok = g_pool.threads > 0;
                plat_lock_leave(g_pool.lock);
            }
            g_pool_state.store(ok ? 2 : 3);
        }
        while ((state = g_pool_state.load()) == 1) plat_sleep(1);
    }
    return state == 2;
}

} // namespace

unsigned worker_pool_size() {
    if (const unsigned n = g_size_override.load()) return n;
    unsigned n = g_size.load();
    if (n == 0) {
        n = default_size();
        g_size.store(n);
    }
    return n;
}

void worker_pool_set_size(unsigned n) {
    g_size_override.store(n > MAX_WORKERS ? MAX_WORKERS : n);
    if (g_pool_state.load() != 2) return;
    plat_lock_enter(g_pool.lock);
    start_threads(worker_pool_size());
    plat_lock_leave(g_pool.lock);
    plat_event_set(g_pool.ev_work);
}

bool ordered_work_begin(OrderedWork* w, uint32_t max_count, uint64_t max_bytes) {
    *w = OrderedWork{};
    if (worker_pool_size() < 2 || !pool_ready()) return false;
    w->ev_done = plat_event_create(false, false);
    if (!w->ev_done) return false;
    w->max_count = max_count ? max_count : 1;
    w->max_bytes = max_bytes;
    return true;
}

bool ordered_work_full(const OrderedWork* w, uint64_t bytes) {
    if (w->count == 0) return false;
    return w->count >= w->max_count || w->bytes + bytes > w->max_bytes ||
           g_bytes_out.load(std::memory_order_relaxed) + bytes > ORDERED_WORK_ALL_BYTES;
}

// Hands the group of tasks given last to the workers.
void queue_group(OrderedWork* w) {
    PoolTask* g = w->group;
    if (!g) return;
    for (PoolTask* t = g; t; t = t->group_next) t->queued = true;
    w->group = w->group_last = nullptr;
    w->group_bytes = 0;
    plat_lock_enter(g_pool.lock);
    if (g_pool.tail)
        g_pool.tail->queue_next = g;
    else
        g_pool.head = g;
    g_pool.tail = g;
    plat_lock_leave(g_pool.lock);
    plat_event_set(g_pool.ev_work);
}

void ordered_work_give(OrderedWork* w, PoolTask* task, uint64_t bytes) {
    task->owner = w;
    task->bytes = bytes;
    task->queue_next = task->group_next = task->order_next = nullptr;
    task->queued = false;
    task->done = task->run == nullptr;
    if (w->newest)
        w->newest->order_next = task;
    else
        w->oldest = task;
    w->newest = task;
    w->count++;
    w->bytes += bytes;
    g_bytes_out.fetch_add(bytes, std::memory_order_relaxed);
    if (task->done) return;
    if (w->group)
        w->group_last->group_next = task;
    else
        w->group = task;
    w->group_last = task;
    w->group_bytes += bytes;
    if (w->group_bytes >= ORDERED_WORK_GROUP) queue_group(w);
}

PoolTask* ordered_work_take(OrderedWork* w) {
    PoolTask* t = w->oldest;
    if (!t) return nullptr;
    // The stage waits for it: its group goes to the workers now, however small.  Only
    // this thread sets queued, and done only under the lock once the task is queued:
    // queued is looked at first, so done is read here only while no worker can write it.
    if (!t->queued && !t->done) queue_group(w);
    plat_lock_enter(g_pool.lock);
    while (!t->done) {
        w->waiting = true;
        plat_lock_leave(g_pool.lock);
        plat_event_wait(w->ev_done, PLAT_WAIT_INFINITE);
        plat_lock_enter(g_pool.lock);
    }
    w->waiting = false;
    plat_lock_leave(g_pool.lock);
    w->oldest = t->order_next;
    if (!w->oldest) w->newest = nullptr;
    w->count--;
    w->bytes -= t->bytes;
    g_bytes_out.fetch_sub(t->bytes, std::memory_order_relaxed);
    return t;
}

void ordered_work_end(OrderedWork* w, void (*release)(PoolTask* task)) {
    if (w->oldest) {
        // Tasks not yet started, in the group not yet queued and in queued groups, are
        // taken out and count as done; they never run.
        for (PoolTask* t = w->group; t; t = t->group_next) t->done = true;
        w->group = w->group_last = nullptr;
        plat_lock_enter(g_pool.lock);
        PoolTask* kept_head = nullptr;
        PoolTask* kept_tail = nullptr;
        for (PoolTask* t = g_pool.head; t;) {
            PoolTask* next = t->queue_next;
            if (t->owner == w) {
                for (PoolTask* m = t; m; m = m->group_next) m->done = true;
            } else {
                t->queue_next = nullptr;
                if (kept_tail)
                    kept_tail->queue_next = t;
                else
                    kept_head = t;
                kept_tail = t;
            }
            t = next;
        }
        g_pool.head = kept_head;
        g_pool.tail = kept_tail;
        plat_lock_leave(g_pool.lock);
        while (PoolTask* t = ordered_work_take(w)) release(t);
    }
    if (w->ev_done) plat_event_close(w->ev_done);
    *w = OrderedWork{};
}
