// SIGINT, SIGTERM and SIGHUP as a cancel: the signal handler only writes the signal's
// number into a pipe; a watcher thread reads it and calls the program's handler, which
// may then do what no signal handler may (locks, allocation, deleting files).
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<PlatInterruptHandler> g_handler{nullptr};
int g_pipe[2] = {-1, -1};
// Set by the first signal caught; the handler it calls ends the process.
std::atomic<bool> g_caught{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set inside a signal handler");

void on_signal(int signo) {
    g_caught.store(true);
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe means a signal is already on its way; this one may be dropped.
    (void)!write(g_pipe[1], &b, 1);
    errno = saved;
}

void* watch(void*) {
    for (;;) {
        unsigned char b;
        const ssize_t n = read(g_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return nullptr;
        if (PlatInterruptHandler h = g_handler.load()) h(b);
    }
}

bool start_watcher() {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // The watcher must never take a signal itself: a handler that ran on it while it
    // deletes the run's files would write into a pipe nobody reads until it is done.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const bool ok = pthread_create(&thread, &attr, watch, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return ok;
}

} // namespace

void plat_set_interrupt_handler(PlatInterruptHandler handler) {
    static const bool watching = start_watcher();
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    // Restarted calls: the threads that are interrupted go on as if nothing happened
    // until the watcher ends the process.
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = handler && watching ? on_signal : SIG_DFL;
    if (sa.sa_handler == SIG_DFL) {
        // The signals get their own action first, then the watcher loses the handler: a
        // signal caught before that is still on its way to the handler, which ends the
        // process; going on here would finish the run as if it had not come (a loaded
        // machine may run the watcher late).
        for (int s : SIGNALS) sigaction(s, &sa, nullptr);
        if (g_caught.load() && g_handler.load())
            for (;;) pause();
        g_handler.store(nullptr);
        return;
    }
    g_handler.store(handler);
    for (int s : SIGNALS) sigaction(s, &sa, nullptr);
}
