// The builder's one budget of threads.
//
// Analysis works on many files at once, and inside one large file on many pieces at once
// (a ZIP archive's members, the samples of a pay-off estimate).  All of it runs on one
// pool: a fixed number of threads (the budget: --threads, or one per processor the
// process may run on), of which the caller of a loop is one.  A loop started inside the
// body of another (the members of a file the outer loop works on) is served first, so
// the threads that finish their files help with the files already begun before they
// start new ones, and the last large file is not left to one thread.  At most the
// budget's number of threads work at any moment; a thread that waits for its loop's
// last bodies helps with loops started after its own, or sleeps.
//
// The builder's trial rebuilds run the stub's stages on the analysing thread with the
// stages' own worker pool (stages/core/worker_pool.h) set to one worker: the stages'
// pool and this one would otherwise each ask for a thread per processor.
#pragma once

#include <cstddef>
#include <functional>

// Sets the budget (0: one thread per processor the process may run on; at most 1024).
// Threads already started stay; a smaller budget makes the extra ones sleep.
void build_pool_set_threads(unsigned n);
// The budget now in force (at least 1).
unsigned build_pool_threads();

// Runs body(i) for every i in [0, n), in no set order, on the calling thread and on the
// pool's free threads, and returns when every body has returned.  Bodies may start loops
// of their own.  They must not throw; what they share they must guard themselves.  With
// a budget of 1, or n of 1, the bodies run here, in order.
void parallel_for(size_t n, const std::function<void(size_t)>& body);
