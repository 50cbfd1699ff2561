// What every fuzz target shares: a way back from fatal_error, and a scratch file.
//
// The stub's parsers end a run through fatal_error, which never returns in the program.
// A fuzz target must come back from every input, so the fuzz build's error path calls a
// hook that jumps back to the target's FUZZ_GUARD.  The jump skips the destructors of
// the code in between; the parsers under test are C-style code that keeps what it owns
// in the process-wide tables each target resets, and leak checking is off (tools/fuzz).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>

// The guard of the calling thread, or null outside FUZZ_GUARD.
extern thread_local jmp_buf* g_fuzz_guard;

// Installs the hook (once) and runs body; true when body ended through fatal_error.
// body must not hold objects with destructors across the call that may fail.
template <typename F>
bool fuzz_fails(F&& body);

void install_fuzz_hook();

// A file of the fuzz process's own under the temporary folder, the same on every call;
// removed (a file, or a folder once empty) when the process exits.
const std::string& fuzz_scratch_path(const char* name);
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);

// A stage-table row's name as a target name: "zlib streams" -> "zlib-streams".
std::string stage_target_name(const char* row_name);

template <typename F>
bool fuzz_fails(F&& body) {
    install_fuzz_hook();
    jmp_buf guard;
    jmp_buf* outer = g_fuzz_guard;
    if (setjmp(guard) != 0) {
        g_fuzz_guard = outer;
        return true;
    }
    g_fuzz_guard = &guard;
    body();
    g_fuzz_guard = outer;
    return false;
}
