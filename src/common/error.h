// The program's one way out after a failure, below every subsystem.
//
// Every failure ends the process through fatal_error.  A call site passes a constant
// module number (the code unit) and a constant line (the site within it); together with
// the code they form the error code users report, name.code.line.module.2.25021, so
// neither may change once released.
//
// The error path itself knows nothing of messages, windows, files or folders.  What it
// must do on the way out is handed in by the subsystems that own it:
//   - the report (the message in the user's language, the error log): the program flow
//     sets it once with set_error_reporting;
//   - the clean-up (the open output file, the paged-store files, the work folder, the
//     created directories): each owner adds its own with add_error_cleanup when it has
//     something to clean up, and the error path runs them newest first.
#pragma once

#include <cstddef>
#include <cstdint>

// Own error codes (beside Win32 system error numbers).
enum : uint32_t {
    CODE_INTERNAL = 6702,        // internal inconsistency, or no system error available
    CODE_BAD_DATA = 6717,        // bad or unexpected package data, failed wait
    CODE_ALREADY_RUNNING = 6735, // another instance is running
    CODE_CORRUPT_PACKAGE = 6800, // package digest mismatch
    CODE_CORRUPT_STUB = 6801,    // stub digest mismatch
    CODE_CANCELLED = 7000,       // run cancelled by the user
};

// Reports a failure and ends the process; never returns.
//   module, line: the constant site of the call;
//   path: the file or folder concerned, or null;
//   code: the error code; 0 takes the calling thread's last system error (6702 if none).
// Runs the report (once, for the first failing thread), then every clean-up newest
// first, and exits with the code.  Any thread may call it; a second failing thread waits
// for the first one's exit.  After block_fatal_errors a failing thread blocks for ever.
[[noreturn]] void fatal_error(unsigned module, unsigned line, const char* path, uint32_t code);

// What the program above does to tell the user.  Either function may be null.
struct ErrorReporting {
    // Shows and logs the report of a fatal error; code is already resolved (never 0).
    void (*report)(unsigned module, unsigned line, const char* path, uint32_t code);
    // Shows a text and waits until the user has seen it (nothing in quiet mode).
    void (*show)(const char* text);
};
// Sets the reporting; the struct must outlive the process.
void set_error_reporting(const ErrorReporting* reporting);

// Shows text through the reporting's show, runs every clean-up newest first and ends
// the process with exit_code: the refusals that end a run without an error report (too
// little memory or disk space).  Never returns.
[[noreturn]] void end_run(const char* text, uint32_t exit_code);

// A clean-up the error path runs.  It must work on any thread, at any moment, and
// without taking a lock that a failing thread may hold; it must not call fatal_error.
using ErrorCleanup = void (*)();
// Adds cleanup to the list (at most 16 entries); one already listed keeps its place.
void add_error_cleanup(ErrorCleanup cleanup);
// Takes cleanup off the list, if it is there.
void remove_error_cleanup(ErrorCleanup cleanup);
// Runs the listed clean-ups newest first and empties the list.
void run_error_cleanups();

// From now on a failing thread blocks instead of reporting: the run is being cancelled
// and the cancelling thread's exit code must stand alone.
void block_fatal_errors();

#if defined(TROV_FUZZ)
// Fuzz builds only: the parsers under test end through fatal_error, and a fuzzer must
// come back from each input.  When set, fatal_error calls the hook first (with the code
// resolved); a hook that does not return (it jumps back to the fuzz target) skips the
// report, the clean-ups and the exit.  Normal builds have no such hook.
using FatalErrorHook = void (*)(unsigned module, unsigned line, uint32_t code);
void set_fatal_error_hook(FatalErrorHook hook);

// Fuzz builds only: a stage the program leaves waiting until the process ends (its piece
// failed, or its input ended early) would keep its thread for good in a fuzzer that runs
// thousands of packages in one process.  The scheduler's kept threads run their work
// through fuzz_thread_run, and such a stage leaves its thread through fuzz_end_thread,
// which comes back out of that call.  Without hooks the work is just called, and
// fuzz_end_thread blocks for ever as the normal build's stage would.
using FuzzThreadRun = unsigned (*)(unsigned (*proc)(void*), void* arg);
using FuzzThreadEnd = void (*)();
void set_fuzz_thread_hooks(FuzzThreadRun run, FuzzThreadEnd end);
unsigned fuzz_thread_run(unsigned (*proc)(void*), void* arg);
[[noreturn]] void fuzz_end_thread();
#endif
