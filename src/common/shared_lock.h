// A lock shared by the threads of a module, made by whichever thread needs it first.
//
// It takes the place of a function-local `static PlatLock* lock = plat_lock_create();`,
// whose thread-safe initialisation guard brings the C++ runtime's exception machinery into
// the Windows stub (the guard's failure path throws): a slot of constant initialisation and
// one compare-and-swap need neither.
#pragma once

#include <atomic>

#include "platform/platform.h"

// Needs: slot, a namespace-scope `constinit std::atomic<PlatLock*>` starting null.
// Does: returns the lock in slot; the first callers each make one, one of them is stored
// and the others are destroyed, so every thread gets the same lock.
// Returns: the lock, null only when none could be made (as plat_lock_create; a later call
// tries again).
inline PlatLock* shared_lock(std::atomic<PlatLock*>& slot) {
    PlatLock* lock = slot.load(std::memory_order_acquire);
    if (lock) return lock;
    PlatLock* made = plat_lock_create();
    if (slot.compare_exchange_strong(lock, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    plat_lock_destroy(made);
    return lock;
}
