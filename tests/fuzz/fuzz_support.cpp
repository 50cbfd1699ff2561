#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

#include "common/error.h"
#include "pipeline/temp_folder.h"

thread_local jmp_buf* g_fuzz_guard = nullptr;

namespace {

void jump_back(unsigned module, unsigned line, uint32_t code) {
    if (g_fuzz_guard) longjmp(*g_fuzz_guard, 1);
    // A fatal error on a thread the target did not guard: the program would end the run
    // cleanly here, which the fuzzer cannot tell from a crash; say where it came from.
    fprintf(stderr, "fatal_error(%u, %u, %u) outside a guarded call\n", module, line, code);
    abort();
}

// Where a kept thread of the program's comes back to when its stage leaves it.
thread_local jmp_buf* g_thread_work;

unsigned run_thread_work(unsigned (*proc)(void*), void* arg) {
    jmp_buf here;
    jmp_buf* outer = g_thread_work;
    if (setjmp(here) != 0) {
        g_thread_work = outer;
        return 0;
    }
    g_thread_work = &here;
    const unsigned result = proc(arg);
    g_thread_work = outer;
    return result;
}

void end_thread_work() {
    if (g_thread_work) longjmp(*g_thread_work, 1);
    fprintf(stderr, "a stage left a thread the scheduler did not start\n");
    abort();
}

// Never destroyed: the exit handler reads it after static objects made later are gone.
std::map<std::string, std::string>& scratch_paths() {
    static auto* paths = new std::map<std::string, std::string>;
    return *paths;
}

// A fuzzer's process ends through exit at its time limit; each one would otherwise leave
// its scratch file or (emptied) folder in the temporary folder, and the run folder a
// spilling paged store made (kvtPID).
void remove_scratch() {
    for (const auto& [name, path] : scratch_paths()) remove(path.c_str());
    remove_work_folder();
}

// Once per process, before the first input: the exit handler that clears up after it.
void remove_at_exit() {
    static const bool registered = atexit(remove_scratch) == 0;
    (void)registered;
}

} // namespace

const std::string& fuzz_scratch_path(const char* name) {
    std::string& p = scratch_paths()[name];
    if (p.empty()) {
        const char* dir = getenv("TMPDIR");
        p = std::string(dir && *dir ? dir : "/tmp") + "/trov-fuzz-" + std::to_string(getpid()) + "-" + name;
        remove_at_exit();
    }
    return p;
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

std::string stage_target_name(const char* row_name) {
    std::string s = row_name;
    for (char& c : s)
        if (c == ' ' || c == '/') c = '-';
    return s;
}

void install_fuzz_hook() {
    remove_at_exit();
    set_fatal_error_hook(jump_back);
    set_fuzz_thread_hooks(run_thread_work, end_thread_work);
}
