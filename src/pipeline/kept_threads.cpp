#include "pipeline/kept_threads.h"

#include "common/error.h"
#include "common/memory.h"

namespace {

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

} // namespace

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
