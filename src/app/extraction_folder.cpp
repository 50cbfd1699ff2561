#include "app/extraction_folder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/error.h"
#include "app/run_state.h"
#include "common/memory.h"
#include "package/entry_tables.h"
#include "package/format.h"
#include "package/records.h"
#include "pipeline/output_writer.h"
#include "platform/platform.h"
#include "ui/requirements.h"

namespace {

constexpr size_t MESSAGE_BUFFER = 1024;
constexpr uint32_t EXIT_DISK_TOO_SMALL = 112;
constexpr unsigned PROBE_NAMES = 1000;

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool single_byte(const char* p) { return plat_char_next(p) == p + 1; }
bool exists(const char* path) { return plat_get_attributes(path) != PLAT_INVALID_ATTRIBUTES; }

// ODES: the package wants the folder exactly as given.  Looked up once per run.
bool folder_as_given() {
    if (g_run.folder_as_given < 0) g_run.folder_as_given = find_record(&g_records, TAG_ODES) ? 1 : 0;
    return g_run.folder_as_given == 1;
}

void append_to_folder(const char* text, unsigned line) {
    char* folder = g_run.extraction_folder;
    const size_t have = strlen(folder);
    char* grown = static_cast<char*>(mem_realloc(folder, have + strlen(text) + 1));
    if (!grown) fatal_error(1, line, nullptr, 0);
    strcpy(grown + have, text);
    g_run.extraction_folder = grown;
}

// "//server" or "//server/share" (with either separator): a share root, which always
// exists and cannot be a folder of our own.
bool is_bare_share(const char* folder) {
    if (!is_separator(folder[0]) || !is_separator(folder[1])) return false;
    unsigned separators = 0;
    for (const char* p = folder + 2; *p; p = plat_char_next(p))
        if (single_byte(p) && is_separator(*p)) separators++;
    return separators <= 1;
}

// Appends "_" until no file or folder of that name exists.  A bare drive ("D:") or a
// name ending in ".." takes the "_" below it instead.
void make_name_unique() {
    while (exists(g_run.extraction_folder)) {
        char* folder = g_run.extraction_folder;
        trim_folder_separators(folder);
        plat_set_current_directory(g_run.initial_directory);
        const size_t n = strlen(folder);
        const bool bare_drive = n == 2 && folder[1] == ':' && single_byte(folder);
        const bool ends_with_up = n >= 2 && strcmp(folder + n - 2, "..") == 0;
        const char below[3] = {PLAT_PATH_SEPARATOR, '_', 0};
        append_to_folder(bare_drive || ends_with_up ? below : "_", 1546);
    }
}

bool fits_limits(const char* folder) {
    const size_t n = strlen(folder);
    return n + g_entries.max_dir_path_length + 1 <= MAX_DIR_PATH &&
           n + g_entries.max_file_path_length + 1 <= MAX_FILE_PATH;
}

// The write test: a new file in the folder, closed and deleted.  A name that is taken
// is never touched; the next unused one is tried instead.
bool folder_is_writable() {
    char name[16] = "f";
    for (unsigned i = 0; i < PROBE_NAMES; i++) {
        if (i) snprintf(name, sizeof name, "f%u", i);
        if (exists(name)) continue;
        if (plat_create_new_file(name)) {
            plat_delete_entry(name); // a link put in its place since goes itself
            return true;
        }
        const uint32_t error = plat_last_error();
        if (error != PLAT_ERROR_FILE_EXISTS && error != PLAT_ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

// Enters the folder; a network path goes in with the system's own separators.
bool enter_folder(const char* folder) {
    if (!(is_separator(folder[0]) && is_separator(folder[1]))) return plat_set_current_directory(folder);
    char native[MAX_FILE_PATH + 1];
    snprintf(native, sizeof native, "%s", folder);
    for (char* p = native; *p; p = const_cast<char*>(plat_char_next(p)))
        if (single_byte(p) && is_separator(*p)) *p = PLAT_PATH_SEPARATOR;
    return plat_set_current_directory(native);
}

// After a failed write test or disk check: the folder this attempt created goes again.
// A folder that was there before the attempt is never deleted, nor any with ODES.
void remove_failed_folder(bool created_here) {
    if (folder_as_given()) return;
    plat_set_current_directory(g_run.initial_directory);
    if (created_here) delete_tree(g_run.extraction_folder);
}

void system_text_into(char* buffer, uint32_t code) {
    if (plat_system_text(code, buffer, MESSAGE_BUFFER) == 0) snprintf(buffer, MESSAGE_BUFFER, "%u", code);
}

// Below a temporary folder that other users share, any of them may have made a folder of
// the extraction folder's name (or of one on the way to it) beforehand, or put a link
// there, and could swap the setup program in it before it starts.  So every folder from
// the temporary folder down must be a real folder of the user's own that nobody else may
// write to; false with the first that is not in stranger.  Folders elsewhere are the
// user's business and are not looked at.
bool own_folders_below_temp(const char* folder, char* stranger, size_t size) {
    char full[MESSAGE_BUFFER];
    if (!plat_full_path(folder, full, sizeof full)) return true; // making it fails as well
    const size_t base = plat_shared_temp_prefix(full);
    if (base == 0) return true;
    char* name = full + base;
    for (char* p = name;; p = const_cast<char*>(plat_char_next(p))) {
        const bool end = *p == 0;
        if (!end && !(single_byte(p) && is_separator(*p))) continue;
        if (p > name) {
            const char kept = *p;
            *p = 0;
            if (exists(full) && !plat_is_private_directory(full)) {
                snprintf(stranger, size, "%s", full);
                return false;
            }
            *p = kept;
        }
        if (end) return true;
        name = p + 1;
    }
}

bool below_shared_temp(const char* folder) {
    char full[MESSAGE_BUFFER];
    return plat_full_path(folder, full, sizeof full) && plat_shared_temp_prefix(full) != 0;
}

bool refuse_strangers_folder(unsigned line, const char* stranger, char* buffer, bool may_ask) {
    if (!may_ask) fatal_error(1, line, stranger, PLAT_ERROR_ACCESS_DENIED);
    system_text_into(buffer, PLAT_ERROR_ACCESS_DENIED);
    return false;
}

// One attempt; false only when a destination flag is set, with the reason in buffer.
bool attempt(bool keep_name, const uint8_t* requirements, char* buffer, bool may_ask) {
    if (is_bare_share(g_run.extraction_folder)) append_to_folder("/_", 1592);
    if (!folder_as_given() && !keep_name) make_name_unique();

    if (!fits_limits(g_run.extraction_folder)) {
        if (!may_ask) {
            plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
            fatal_error(1, 1713, g_run.extraction_folder, 0);
        }
        system_text_into(buffer, PLAT_ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    bool absolute = false;
    if (!check_folder_path(g_run.extraction_folder, &absolute)) {
        if (!may_ask) {
            plat_set_last_error(PLAT_ERROR_INVALID_NAME);
            fatal_error(1, 1732, g_run.extraction_folder, 0);
        }
        system_text_into(buffer, PLAT_ERROR_INVALID_NAME);
        return false;
    }

    // Checked before anything is made, and again once it is: a folder of that name may
    // come in between.
    const bool shared = below_shared_temp(g_run.extraction_folder);
    char stranger[MESSAGE_BUFFER];
    if (shared && !own_folders_below_temp(g_run.extraction_folder, stranger, sizeof stranger))
        return refuse_strangers_folder(1740, stranger, buffer, may_ask);
    const bool created_here = !exists(g_run.extraction_folder);
    const uint32_t error = create_directory_path(g_run.extraction_folder, shared);
    if (!error && shared && !own_folders_below_temp(g_run.extraction_folder, stranger, sizeof stranger))
        return refuse_strangers_folder(1752, stranger, buffer, may_ask);
    if (error) plat_set_last_error(error);
    if (error || !enter_folder(g_run.extraction_folder)) {
        if (!may_ask) fatal_error(1, 1750, g_run.extraction_folder, 0);
        system_text_into(buffer, plat_last_error());
        return false;
    }

    if (!folder_is_writable()) {
        remove_failed_folder(created_here);
        if (!may_ask) fatal_error(1, 1773, g_run.extraction_folder, PLAT_ERROR_ACCESS_DENIED);
        system_text_into(buffer, PLAT_ERROR_ACCESS_DENIED);
        return false;
    }

    char message[MESSAGE_BUFFER];
    if (check_disk_space(requirements, g_run.extraction_folder, message)) return true;
    remove_failed_folder(created_here);
    if (!may_ask) {
        plat_set_current_directory(g_run.initial_directory);
        end_run(message, EXIT_DISK_TOO_SMALL);
    }
    snprintf(buffer, MESSAGE_BUFFER, "%s", message);
    return false;
}

} // namespace

bool prepare_extraction_folder(bool keep_name, const uint8_t* requirements, char* buffer) {
    const bool may_ask = g_run.ask_destination || g_run.ask_destination_on_failure;
    char saved[MESSAGE_BUFFER];
    snprintf(saved, sizeof saved, "%s", g_run.extraction_folder);
    if (attempt(keep_name, requirements, buffer, may_ask)) return true;

    // The next attempt starts where this one did: from the initial directory, with the
    // folder as the user last gave it.
    plat_set_current_directory(g_run.initial_directory);
    char* restored = mem_strdup(saved);
    if (!restored) fatal_error(1, 1430, nullptr, 0);
    free(g_run.extraction_folder);
    g_run.extraction_folder = restored;
    return false;
}

bool folder_on_removable_drive() {
    const char* folder = g_run.extraction_folder && g_run.extraction_folder[0] ? g_run.extraction_folder : nullptr;
    char full[262]; // room to cut after a colon in the last place and append "\\"
    if (!plat_full_path(folder ? folder : ".", full, 260)) fatal_error(1, folder ? 1490 : 1487, nullptr, 0);
    char* colon = nullptr;
    for (char* p = full; *p; p = const_cast<char*>(plat_char_next(p)))
        if (single_byte(p) && *p == ':') {
            colon = p;
            break;
        }
    if (!colon) {
        // No drive: a network path, which is never removable.  Where paths start at "/"
        // (Linux) there are no drive letters, and the system tells by the path itself.
        if (!(PLAT_PATH_SEPARATOR == '/' && full[0] == '/')) return false;
    } else {
        colon[1] = '\\';
        colon[2] = 0;
    }
    const uint32_t type = plat_drive_type(full);
    return type == 0 || type == 5; // unknown or CD-ROM
}

void move_folder_to_temp() {
    const char* path = g_run.package_path ? g_run.package_path : "";
    const char* name = path;
    for (const char* p = path; *p; p = plat_char_next(p))
        if (single_byte(p) && is_separator(*p)) name = p + 1;
    size_t n = strlen(name);
    if (const char* dot = strrchr(name, '.'); dot && strcmp(dot, ".exe") == 0) n = static_cast<size_t>(dot - name);

    static const char MACRO[] = "%TEMPDIR%";
    char* folder = static_cast<char*>(mem_alloc(sizeof MACRO + 1 + n));
    if (!folder) fatal_error(1, 1462, nullptr, 0);
    snprintf(folder, sizeof MACRO + 1 + n, "%s%c%.*s", MACRO, PLAT_PATH_SEPARATOR, static_cast<int>(n), name);
    free(g_run.extraction_folder);
    g_run.extraction_folder = folder;
    expand_folder_macros(&g_run.extraction_folder);
    // What goes to the temporary folder never stays there.
    g_run.keep_files = 0;
    g_run.delete_after = 1;
}
