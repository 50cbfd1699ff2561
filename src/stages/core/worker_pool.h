// Work inside one stage on several threads, handed back in the order it was given.
//
// Some stages hold many pieces of work that do not depend on each other: the members of
// a ZIP archive, the streams of a zlib stream list, each re-deflated from its own data.
// The stage's thread stays the only one that reads its input and writes its output; it
// gathers one piece's input, gives the piece to the pool as a task, gathers the next,
// and takes the finished tasks back oldest first, writing each one's output before the
// next one's.  Output bytes, failure sites and record use are therefore those of the
// stage working alone: the first failing piece in stream order is the one reported,
// whichever thread got to it first.
//
// The pool is one per process: a fixed number of worker threads (the budget, one per
// processor the process may run on) and one queue, shared by every stage that uses it,
// however many stages run at once and however deeply they are nested.  At most the
// budget's number of tasks run at any moment; a stage whose tasks wait in the queue
// simply waits longer.  A stage's own thread never runs tasks while the pool works for
// it, so the budget is the whole count of threads deflating.
//
// TROV_WORKERS=N (1 to 64) sets the budget for a run (tests, benchmarks); 1 makes every
// stage work alone on its own thread, as it always did.
#pragma once

#include <cstdint>

struct OrderedWork;
struct PlatEvent;

// What a stage keeps out at once (gathered input and output space), and the piece size
// above which the stage does the piece itself as it comes, with nothing else out: the
// memory a stage's parallel work adds stays below ORDERED_WORK_BYTES, beside the
// workers' encoder states.
constexpr uint64_t ORDERED_WORK_BYTES = 64u << 20;
// And what all stages keep out together, however many run at once: beyond it a stage
// takes its oldest task back before it gives another (one task each is always allowed).
constexpr uint64_t ORDERED_WORK_ALL_BYTES = 16u << 20;
constexpr uint32_t ORDERED_WORK_TASKS = 4096;
constexpr uint32_t ORDERED_WORK_ALONE = 16u << 20;
// Tasks given one after another go to a worker together until they hold this much: a
// ZIP of thousands of small members then costs a few hundred hand-overs, not thousands.
constexpr uint64_t ORDERED_WORK_GROUP = 256u << 10;

// One piece of work.  The owner embeds it in its own structure, sets run and keeps it
// alive until it has come back from ordered_work_take or ordered_work_end.
struct PoolTask {
    // Runs on a worker thread.  It may use only the task's own memory: no StageIo, no
    // fatal_error, nothing of the stage's state that its thread changes meanwhile.
    // Null: nothing to run, the task is complete as given (bytes to be written in
    // order between other tasks).
    void (*run)(PoolTask* task);

    // The pool's bookkeeping; zero before ordered_work_give.
    PoolTask* queue_next;  // the next group in the pool's queue (group heads only)
    PoolTask* group_next;  // the next task of its group, run by the same worker after it
    PoolTask* order_next;
    OrderedWork* owner;
    uint64_t bytes;
    bool queued;
    bool done;
};

// A stage's tasks in the order given.  The caller owns it; only the functions below
// touch its fields.
struct OrderedWork {
    PoolTask* oldest;
    PoolTask* newest;
    uint32_t count;     // given and not yet taken back
    uint64_t bytes;     // what they hold, as given
    uint32_t max_count;
    uint64_t max_bytes;
    PlatEvent* ev_done; // set when one of this stage's tasks is done while it waits
    bool waiting;       // the stage waits for its oldest task (under the pool's lock)
    PoolTask* group;    // tasks given but not yet queued, oldest first
    PoolTask* group_last;
    uint64_t group_bytes;
};

// The budget: TROV_WORKERS when set to 1..64, else the processors this process may run
// on (at most 64).  Read once.
unsigned worker_pool_size();
// Sets the budget from now on (tests and benchmarks; 0: back to the default).  Stages
// that have begun their work keep the threads they found.
void worker_pool_set_size(unsigned n);

// Begins a stage's ordered work: at most max_count tasks holding max_bytes in total
// are out at once (a single task may hold more; it is then the only one).  Starts the
// pool's threads on first use.  Returns false, with w unusable, when the budget is 1 or
// the pool has no thread: the stage then works alone, as it would without a pool.
bool ordered_work_begin(OrderedWork* w, uint32_t max_count, uint64_t max_bytes);
// True while giving a task holding bytes would pass the bounds: take the oldest back
// first.
bool ordered_work_full(const OrderedWork* w, uint64_t bytes);
// Gives a task (its pool fields zero) that holds bytes of memory; it runs when a worker
// is free, after the tasks given before it (of every stage).  Small tasks wait to be
// queued until those given after them make up a group of ORDERED_WORK_GROUP bytes, or
// until the stage takes one of them back.
void ordered_work_give(OrderedWork* w, PoolTask* task, uint64_t bytes);
// Waits until the oldest task given is done and hands it back; null when none is out.
PoolTask* ordered_work_take(OrderedWork* w);
// Ends the work, also in the middle (a failure): tasks not yet started are dropped
// without running, running ones are waited for, and every task not taken back is
// handed to release (which frees it), oldest first.
void ordered_work_end(OrderedWork* w, void (*release)(PoolTask* task));
