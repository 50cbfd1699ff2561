// Threads kept for the scheduler's runners and the stages: once one has run its function
// it waits for the next, so that a package of thousands of small staged files does not
// create and end a thread for every one of them.
#pragma once

#include "platform/platform.h"

// Runs entry(arg) on a kept thread, or on a new one when none is idle.  False when no
// thread could be had (last error set).
bool run_on_worker(PlatThreadProc entry, void* arg);
