#include "pipeline/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "common/shared_lock.h"
#include "pipeline/output_writer.h"
#include "platform/platform.h"

namespace {

constexpr size_t PATH_SIZE = 260;

char* temp_folder;     // the run's folder with its trailing separator; null until made
int temp_file_counter; // numbers the fall-back file names

// Stage threads and stores ask for the folder and for file names at the same time.
constinit std::atomic<PlatLock*> g_temp_lock{nullptr};
PlatLock* temp_lock() { return shared_lock(g_temp_lock); }

// Every failure below leaves the lock before fatal_error: the error path removes the work
// folder, which asks get_temp_folder for it under this same lock.
void leave() { plat_lock_leave(temp_lock()); }

void remove_work_folder_on_error() { remove_work_folder(); }

// The last character of path (multibyte-aware), or null for an empty path.
const char* last_char(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; p = plat_char_next(p)) last = p;
    return last;
}

// Appends c to path (PATH_SIZE bytes) unless the path is empty, already ends with c, or
// is full.  c is a single-byte character.
void append_once(char* path, char c) {
    const char* last = last_char(path);
    if (!last || *last == c) return;
    size_t n = strlen(path);
    if (n + 1 >= PATH_SIZE) return;
    path[n] = c;
    path[n + 1] = 0;
}

bool append_text(char* path, const char* text) {
    size_t n = strlen(path), k = strlen(text);
    if (n + k >= PATH_SIZE) return false;
    memcpy(path + n, text, k + 1);
    return true;
}

// The folder the run's folder goes into, with a trailing separator, into base.
void choose_base(char* base) {
    size_t n = plat_temp_path(base, PATH_SIZE);
    bool usable = n != 0 && n < PATH_SIZE;
    if (usable) {
        // Without a temporary path Windows hands out the current directory, which is the
        // extraction folder by the time stages run: scratch files must not land among the
        // extracted ones.
        char current[PATH_SIZE];
        if (plat_get_current_directory(current, PATH_SIZE)) {
            append_once(current, PLAT_PATH_SEPARATOR);
            append_once(base, PLAT_PATH_SEPARATOR);
            if (plat_compare_nocase(base, current) == 0) usable = false;
        }
    }
    if (usable && !plat_create_directory(base) && plat_last_error() != PLAT_ERROR_ALREADY_EXISTS) usable = false;
    if (usable) return;

    n = plat_windows_directory(base, PATH_SIZE);
    if (n == 0 || n >= PATH_SIZE) {
        if (n != 0) plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        leave();
        fatal_error(10, 328, nullptr, 0);
    }
    append_once(base, PLAT_PATH_SEPARATOR);
    const char sub[] = {'t', 'e', 'm', 'p', PLAT_PATH_SEPARATOR, 0};
    if (!append_text(base, sub)) {
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        leave();
        fatal_error(10, 336, nullptr, 0);
    }
    if (!plat_create_directory(base) && plat_last_error() != PLAT_ERROR_ALREADY_EXISTS) {
        leave();
        fatal_error(10, 336, nullptr, 0);
    }
}

// Makes the run's folder below base and remembers it; into dst with its separator.
void make_run_folder(const char* base, char* dst) {
    char path[PATH_SIZE + 32]; // base, "kvt" and ten digits fit; the check below keeps it short
    snprintf(path, sizeof path, "%skvt%i", base, static_cast<int>(plat_process_id()));
    for (;;) {
        // Room for the separator is needed.  Linux would make a longer folder, but its
        // path would not fit where the program keeps paths.
        if (strlen(path) + 2 > PATH_SIZE) {
            plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
            leave();
            fatal_error(10, 447, path, 0);
        }
        if (plat_create_private_directory(path)) break;
        if (plat_last_error() != PLAT_ERROR_ALREADY_EXISTS) {
            leave();
            fatal_error(10, 447, path, 0);
        }
        // Left over from an earlier run with the same process identifier.  On Linux the
        // temporary path is shared between users: a name that is another user's folder,
        // or not a folder at all, is never deleted, only passed over.
        if (plat_is_own_directory(path)) {
            plat_set_attributes(path, PLAT_ATTR_NORMAL);
            delete_tree(path);
            if (plat_create_private_directory(path)) break;
        }
        strcat(path, "_");
    }
    size_t len = strlen(path);
    path[len] = PLAT_PATH_SEPARATOR;
    path[len + 1] = 0;
    char* copy = mem_strdup(path);
    if (!copy) {
        leave();
        fatal_error(10, 362, nullptr, 0);
    }
    temp_folder = copy;
    memcpy(dst, path, len + 2);
    add_error_cleanup(remove_work_folder_on_error);
}

// get_temp_folder with the lock held.
bool locked_get_temp_folder(char* dst, bool create) {
    if (temp_folder) {
        memcpy(dst, temp_folder, strlen(temp_folder) + 1);
        return true;
    }
    if (!create) return false;
    char base[PATH_SIZE];
    choose_base(base);
    make_run_folder(base, dst);
    return true;
}

} // namespace

bool get_temp_folder(char* dst, bool create) {
    plat_lock_enter(temp_lock());
    bool found = locked_get_temp_folder(dst, create);
    leave();
    return found;
}

namespace {

// make_temp_file under the lock, with the path as the system spells it.
PlatFile* locked_make_temp_file(char* path) {
    char folder[PATH_SIZE];
    locked_get_temp_folder(folder, true);
    PlatFile* file = plat_temp_file_create(folder, "kvt_", path);
    if (file) return file;
    int n = snprintf(path, PATH_SIZE, "%skvt_%d.tmp", folder, temp_file_counter++);
    if (n < 0 || static_cast<size_t>(n) >= PATH_SIZE) {
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // A new file only: a link planted under that name is never opened.
    return plat_file_create(path);
}

} // namespace

PlatFile* make_temp_file(char* dst) {
    plat_lock_enter(temp_lock());
    char path[PATH_SIZE];
    PlatFile* file = locked_make_temp_file(path);
    leave();
    backslashes_to_slashes(path);
    memcpy(dst, path, strlen(path) + 1);
    return file;
}

void make_temp_file_path(char* dst) {
    plat_lock_enter(temp_lock());
    char path[PATH_SIZE];
    PlatFile* file = locked_make_temp_file(path);
    if (!file) {
        leave();
        fatal_error(10, 494, path, 0);
    }
    plat_file_free(file);
    plat_delete_file(path);
    leave();
    backslashes_to_slashes(path);
    memcpy(dst, path, strlen(path) + 1);
}

bool remove_work_folder() {
    char folder[PATH_SIZE];
    if (!get_temp_folder(folder, false)) return true; // no stage or store has made one
    return delete_tree(folder);
}

void forget_temp_folder() {
    plat_lock_enter(temp_lock());
    free(temp_folder);
    temp_folder = nullptr;
    temp_file_counter = 0;
    leave();
}

void append_backslash(char* path) { append_once(path, '\\'); }

void backslashes_to_slashes(char* path) {
    for (char* p = path; *p; p = const_cast<char*>(plat_char_next(p)))
        if (*p == '\\') *p = '/';
}

void strip_trailing_separators(char* path) {
    char* end = path; // just after the last character that is not a separator
    for (char* p = path; *p; p = const_cast<char*>(plat_char_next(p)))
        if (*p != '/' && *p != '\\') end = const_cast<char*>(plat_char_next(p));
    *end = 0;
}
