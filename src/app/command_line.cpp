#include "app/command_line.h"

#include <cstdlib>
#include <cstring>

#include "app/error.h"
#include "app/run_state.h"
#include "common/memory.h"
#include "package/records.h"
#include "platform/platform.h"

namespace {

// The names of the quiet switch, ended by an empty entry.
constexpr const char* QUIET_SWITCHES[] = {"s", ""};

bool is_quiet_switch(const char* name) {
    for (const char* const* q = QUIET_SWITCHES; **q; q++)
        if (plat_compare_nocase(name, *q) == 0) return true;
    return false;
}

void set_folder_switch(const char* folder) {
    const char* p = folder;
    while (*p == ' ') p++;
    if (!*p) fatal_error(1, 1104, nullptr, PLAT_ERROR_INVALID_NAME);
    char* copy = mem_strdup(folder); // as written, leading spaces included
    if (!copy) fatal_error(1, 1108, nullptr, 0);
    for (char* c = copy; *c; c = const_cast<char*>(plat_char_next(c)))
        if (*c == '\\') *c = '/';
    free(g_run.extraction_folder);
    g_run.extraction_folder = copy;
}

} // namespace

void parse_command_line(int argc, char** argv) {
    g_run.no_launch = g_run.keep_files = g_run.delete_after = g_run.silent_requested = 0;
    pointer_list_clear(&g_run.pass_through_args);
    for (int i = 1; i < argc; i++) {
        char* arg = argv[i];
        if ((arg[0] == '-' || arg[0] == '/') && strncmp(arg + 1, "kvt_", 4) == 0) {
            const char* rest = arg + 5;
            if (rest[0] == 'n') {
                if (rest[1] == 'e') g_run.no_launch = g_run.keep_files = 1;
                else if (rest[1] == 'd') g_run.keep_files = 1;
                continue;
            }
            if (rest[0] == 'o') {
                set_folder_switch(rest + 1);
                continue;
            }
            // Another character after the prefix: the setup program's, not ours.
            pointer_list_push(&g_run.pass_through_args, arg);
            continue;
        }
        if (arg[0] && is_quiet_switch(arg + 1)) g_run.silent_requested = 1;
        pointer_list_push(&g_run.pass_through_args, arg);
    }
}

void scan_setup_parameters(const TaggedRecord* prms) {
    if (!prms) return;
    char text[260];
    size_t n = prms->size < sizeof text - 1 ? prms->size : sizeof text - 1;
    memcpy(text, prms->data, n);
    text[n] = 0;
    bool quoted = false;
    char* word = text;
    for (char* p = text;; p++) {
        if (*p == '"') quoted = !quoted;
        if ((*p == ' ' && !quoted) || *p == 0) {
            bool end = *p == 0;
            *p = 0;
            if ((word[0] == '/' || word[0] == '-') && is_quiet_switch(word + 1)) g_run.quiet_mode = 1;
            if (end) break;
            word = p + 1;
        }
    }
}
