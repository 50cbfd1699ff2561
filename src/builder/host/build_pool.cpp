#include "builder/host/build_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr unsigned MAX_THREADS = 1024;

struct Loop {
    const std::function<void(size_t)>* body;
    size_t n;
    size_t next = 0;  // the next index to hand out
    size_t done = 0;  // bodies that have returned
    uint64_t order;   // later loops have larger numbers
};

// Never freed: the pool's threads sleep on it until the process ends.
struct Pool {
    std::mutex lock;
    std::condition_variable work;    // a loop has indices to hand out
    std::condition_variable finished; // a body has returned, or a loop has begun
    std::vector<Loop*> open;         // loops with indices left, oldest first
    unsigned budget = 0;             // 0: not yet set
    unsigned started = 0;            // pool threads started (the callers are the others)
    unsigned awake = 0;              // pool threads allowed to take work
    uint64_t loops = 0;
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

unsigned default_budget() { return std::max(1u, std::min(MAX_THREADS, static_cast<unsigned>(plat_processor_count()))); }

// The newest open loop that is at least as new as min_order; null when none.  Under the lock.
Loop* newest_open(Pool& p, uint64_t min_order) {
    for (auto it = p.open.rbegin(); it != p.open.rend(); ++it)
        if ((*it)->order >= min_order) return *it;
    return nullptr;
}

// Takes the next index of l (under the lock), closing l when it was the last.
size_t take_index(Pool& p, Loop* l) {
    const size_t i = l->next++;
    if (l->next == l->n) p.open.erase(std::find(p.open.begin(), p.open.end(), l));
    return i;
}

// Runs body i of l with the lock released, then counts it.
void run_body(Pool& p, std::unique_lock<std::mutex>& hold, Loop* l, size_t i) {
    hold.unlock();
    (*l->body)(i);
    hold.lock();
    if (++l->done == l->n) p.finished.notify_all();
}

void pool_thread(unsigned number) {
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        // Threads above the budget (lowered since they started) take no work.
        Loop* l = number < p.awake ? newest_open(p, 0) : nullptr;
        if (!l) {
            p.work.wait(hold);
            continue;
        }
        run_body(p, hold, l, take_index(p, l));
    }
}

// Under the lock: the budget, read on first use.
unsigned budget_locked(Pool& p) {
    if (p.budget == 0) p.budget = default_budget();
    return p.budget;
}

} // namespace

void build_pool_set_threads(unsigned n) {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    p.budget = n == 0 ? default_budget() : std::min(n, MAX_THREADS);
    p.awake = std::min(p.awake, p.budget - 1);
}

unsigned build_pool_threads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    return budget_locked(p);
}

void parallel_for(size_t n, const std::function<void(size_t)>& body) {
    if (n == 0) return;
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    const unsigned budget = budget_locked(p);
    if (budget == 1 || n == 1) {
        hold.unlock();
        for (size_t i = 0; i < n; i++) body(i);
        return;
    }
    // One thread per processor besides the first caller; callers inside bodies are pool
    // threads already.
    p.awake = budget - 1;
    try {
        while (p.started < p.awake) {
            std::thread(pool_thread, p.started).detach();
            p.started++;
        }
    } catch (const std::system_error&) {
        p.awake = p.started; // the system gives no more threads: work with those there are
    }
    Loop l{&body, n, 0, 0, p.loops++};
    p.open.push_back(&l);
    p.work.notify_all();
    p.finished.notify_all(); // callers waiting on older loops may help with this one
    while (l.done < n) {
        if (l.next < n) {
            run_body(p, hold, &l, take_index(p, &l));
        } else if (Loop* newer = newest_open(p, l.order + 1)) {
            run_body(p, hold, newer, take_index(p, newer));
        } else {
            p.finished.wait(hold);
        }
    }
}
