#include "common/error.h"

#include <atomic>

#include "common/shared_lock.h"
#include "platform/platform.h"

namespace {

constexpr size_t MAX_CLEANUPS = 16;

std::atomic<const ErrorReporting*> g_reporting{nullptr};
std::atomic<bool> g_blocked{false};

// The list is short and changes rarely; its lock is never held while a clean-up runs, so
// a clean-up that adds or removes itself cannot deadlock.
ErrorCleanup g_cleanups[MAX_CLEANUPS];
size_t g_cleanup_count;

constinit std::atomic<PlatLock*> g_cleanup_lock{nullptr};
PlatLock* cleanup_lock() { return shared_lock(g_cleanup_lock); }

// Serialises the error path: a second thread that fails while the first is cleaning up
// must not delete the same folders at the same time, and the process ends with the
// first code anyway.
constinit std::atomic<PlatLock*> g_error_lock{nullptr};
PlatLock* error_lock() { return shared_lock(g_error_lock); }

[[noreturn]] void block_forever() {
    for (;;) plat_sleep(0xFFFFFFF0u);
}

} // namespace

void set_error_reporting(const ErrorReporting* reporting) { g_reporting.store(reporting); }

void add_error_cleanup(ErrorCleanup cleanup) {
    plat_lock_enter(cleanup_lock());
    bool listed = false;
    for (size_t i = 0; i < g_cleanup_count; i++) listed |= g_cleanups[i] == cleanup;
    // A full list is a fault of the program, not of the package; the clean-up is lost
    // rather than the run.
    if (!listed && g_cleanup_count < MAX_CLEANUPS) g_cleanups[g_cleanup_count++] = cleanup;
    plat_lock_leave(cleanup_lock());
}

void remove_error_cleanup(ErrorCleanup cleanup) {
    plat_lock_enter(cleanup_lock());
    for (size_t i = 0; i < g_cleanup_count; i++) {
        if (g_cleanups[i] != cleanup) continue;
        for (size_t k = i + 1; k < g_cleanup_count; k++) g_cleanups[k - 1] = g_cleanups[k];
        g_cleanup_count--;
        break;
    }
    plat_lock_leave(cleanup_lock());
}

void run_error_cleanups() {
    for (;;) {
        plat_lock_enter(cleanup_lock());
        ErrorCleanup next = g_cleanup_count ? g_cleanups[--g_cleanup_count] : nullptr;
        plat_lock_leave(cleanup_lock());
        if (!next) return;
        next();
    }
}

void block_fatal_errors() { g_blocked.store(true); }

#if defined(TROV_FUZZ)
namespace {
FatalErrorHook g_fatal_hook;
}
void set_fatal_error_hook(FatalErrorHook hook) { g_fatal_hook = hook; }

namespace {
std::atomic<FuzzThreadRun> g_thread_run;
std::atomic<FuzzThreadEnd> g_thread_end;
}

void set_fuzz_thread_hooks(FuzzThreadRun run, FuzzThreadEnd end) {
    g_thread_run.store(run);
    g_thread_end.store(end);
}

unsigned fuzz_thread_run(unsigned (*proc)(void*), void* arg) {
    const FuzzThreadRun run = g_thread_run.load();
    return run ? run(proc, arg) : proc(arg);
}

void fuzz_end_thread() {
    if (const FuzzThreadEnd end = g_thread_end.load()) end();
    block_forever();
}
#endif

void fatal_error(unsigned module, unsigned line, const char* path, uint32_t code) {
    if (g_blocked.load()) block_forever();
    if (code == 0) code = plat_last_error();
    if (code == 0) code = CODE_INTERNAL;
#if defined(TROV_FUZZ)
    if (g_fatal_hook) g_fatal_hook(module, line, code);
#endif
    plat_lock_enter(error_lock());
    const ErrorReporting* r = g_reporting.load();
    if (r && r->report) r->report(module, line, path, code);
    run_error_cleanups();
    plat_exit_process(code);
}

void end_run(const char* text, uint32_t exit_code) {
    plat_lock_enter(error_lock());
    const ErrorReporting* r = g_reporting.load();
    if (r && r->show) r->show(text);
    run_error_cleanups();
    plat_exit_process(exit_code);
}
