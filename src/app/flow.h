// The program flow from the entry point to the exit code.
#pragma once

#include <cstdint>

// The whole run: checks, tables, extraction, setup launch and release, in that order.
// Returns the exit code (the setup program's, or 0).  Every failure ends the process
// through fatal_error instead.
uint32_t run_stub(void* module_handle, int argc, char** argv);
