#include "app/setup_launch.h"

#include <cstdlib>
#include <cstring>

#include "app/error.h"
#include "app/run_state.h"
#include "common/memory.h"
#include "package/format.h"
#include "package/records.h"
#include "pipeline/output_writer.h"
#include "platform/platform.h"

namespace {

// The parameter text grows through these, each with its own error site.
void append(char** params, const char* text, size_t n, unsigned line) {
    size_t have = strlen(*params);
    char* grown = static_cast<char*>(mem_realloc(*params, have + n + 2));
    if (!grown) fatal_error(1, line, nullptr, 0);
    memcpy(grown + have, text, n);
    grown[have + n] = 0;
    *params = grown;
}
void append_word(char** params, const char* word, size_t n, unsigned line) {
    if (n == 0) return;
    if (**params) append(params, " ", 1, line);
    append(params, word, n, line);
}

const char* skip_spaces(const char* p) {
    while (*p == ' ') p++;
    return p;
}

// The PRMS words, joined by single spaces; spaces between a pair of double quotes stay
// inside their word.
void copy_prms_words(char** params, const char* text) {
    const char* start = skip_spaces(text);
    const char* search = start;
    bool inside = false;
    for (;;) {
        const char* space = strchr(search, ' ');
        if (!space) break;
        const char* quote = strchr(search, '"');
        if (quote && quote < space) {
            if (!inside) {
                inside = true;
                search = space + 1;
                continue;
            }
            inside = false;
        } else if (inside) {
            search = space + 1;
            continue;
        }
        append_word(params, start, static_cast<size_t>(space - start), 2684);
        start = search = skip_spaces(space + 1);
    }
    append_word(params, start, strlen(start), 2708);
}

bool ends_with_msi(const char* path) {
    size_t n = strlen(path);
    return n > 4 && plat_compare_nocase(path + n - 4, ".msi") == 0;
}

// A record's text as a zero-terminated heap copy (the record need not end in a zero).
char* record_text(const TaggedRecord* r, unsigned line) {
    const char* data = reinterpret_cast<const char*>(r->data);
    size_t n = strnlen(data, r->size);
    char* text = static_cast<char*>(mem_alloc(n + 1));
    if (!text) fatal_error(1, line, nullptr, 0);
    memcpy(text, data, n);
    text[n] = 0;
    return text;
}

} // namespace

char* build_setup_parameters(bool* is_msi, const char* setup_path) {
    char* params = static_cast<char*>(mem_alloc(1));
    if (!params) fatal_error(1, 2589, nullptr, 0);
    params[0] = 0;
    const TaggedRecord* prms = find_record(&g_records, TAG_PRMS);
    if (prms) {
        char* text = record_text(prms, 2684);
        copy_prms_words(&params, text);
        free(text);
    }
    if (!prms || find_record(&g_records, TAG_WPRM)) {
        for (uint32_t i = 0; i < g_run.pass_through_args.count; i++) {
            const char* arg = static_cast<const char*>(g_run.pass_through_args.items[i]);
            if (strchr(arg, ' ')) {
                append_word(&params, "\"", 1, 2729);
                append(&params, arg, strlen(arg), 2729);
                append(&params, "\"", 1, 2729);
            } else {
                append_word(&params, arg, strlen(arg), 2744);
            }
        }
    }
    *is_msi = ends_with_msi(setup_path);
    if (*is_msi) {
        if (params[0]) append(&params, " ", 1, 2765);
        if (g_run.pass_through_args.count == 0) {
            append(&params, "/i \"", 3, 2765);
            append(&params, setup_path, strlen(setup_path), 2765);
            append(&params, "\"", 1, 2765);
        }
    }
    return params;
}

void find_msiexec(char* buf) {
    char value[261] = {};
    if (plat_registry_read(PLAT_HKCR, "Msi.package\\DefaultIcon", nullptr, value, 260) && strlen(value) >= 2) {
        value[strlen(value) - 2] = 0; // the value ends with an icon index such as ",0"
        snprintf(buf, 260, "%.259s", value);
        return;
    }
    snprintf(buf, 260, "%s", "msiexec.exe");
}

uint32_t launch_setup() {
    if (g_run.no_launch) return 0;
    uint32_t result = 0;
    const TaggedRecord* exe = find_record(&g_records, TAG_EXE0);
    if (exe) {
        char path[520];
        if (!plat_get_current_directory(path, 260)) path[0] = 0;
        size_t n = strlen(path);
        if (n == 0 || path[n - 1] != '\\') strcat(path, "\\");
        char* name = record_text(exe, 2589);
        snprintf(path + strlen(path), sizeof path - strlen(path), "%s", name);
        free(name);
        for (char* c = path; *c; c = const_cast<char*>(plat_char_next(c)))
            if (*c == '\\') *c = '/';

        bool is_msi = false;
        char* params = build_setup_parameters(&is_msi, path);
        char file[520];
        if (is_msi)
            find_msiexec(file);
        else
            snprintf(file, sizeof file, "%s", path);
        PlatProcess* process = nullptr;
        if (!plat_start_program(file, params, &process)) fatal_error(1, 2788, nullptr, 0);
        if (process) {
            if (!plat_wait_process(process, &result)) fatal_error(1, 2812, nullptr, CODE_BAD_DATA);
            plat_process_close(process);
        }
        if ((g_run.delete_after || find_record(&g_records, TAG_DELD)) && !g_run.keep_files) {
            plat_set_current_directory(g_run.initial_directory);
            for (uint32_t i = 0; i < created_directories.count; i++) {
                char* dir = static_cast<char*>(created_directories.items[i]);
                if (!dir) continue;
                delete_tree(dir);
                free(dir);
                created_directories.items[i] = nullptr;
            }
        }
        free(params);
    }
    return result;
}

void cancel_run() {
    plat_set_current_directory(g_run.initial_directory);
    if (g_run.extraction_folder) plat_remove_directory(g_run.extraction_folder);
    plat_exit_process(0);
}

bool remove_work_folder() {
    // The run's temporary folder comes with the reconstruction stages; until one is
    // created there is nothing to remove.
    return true;
}
