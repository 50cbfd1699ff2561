#include "pipeline/output_writer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "package/entry_tables.h"
#include "pipeline/pipeline_entry.h"
#include "common/progress.h"
#include "platform/platform.h"

PointerList created_directories;
PointerList created_files;

namespace {

// Read by the error path on whatever thread it runs.
std::atomic<OutputStream*> g_registered;
char g_output_folder[260]; // the current directory when the stream was registered

// The writer's hold on the files (output_writing_enter).  Only one thread writes at a
// time, so one flag stands for all its nested holds.
std::atomic<int> g_writing;
std::atomic<uint64_t> g_writing_thread;
std::atomic<bool> g_writes_stopped;

[[noreturn]] void wait_for_the_end() {
    for (;;) plat_sleep(1000000);
}

// The error path's side: from now on no writer touches the files, and the one at work
// has left them.
void stop_output_writes() {
    g_writes_stopped.store(true);
    if (plat_thread_self() == g_writing_thread.load()) return;
    while (g_writing.load()) plat_sleep(1);
}

// A failure of the writer: it lets go of the files before it takes the error path,
// where a thread that has begun it first (a cancel, another failure) waits for them.
[[noreturn]] void writing_failed(unsigned module, unsigned line, const char* path) {
    if (plat_thread_self() == g_writing_thread.load()) g_writing.store(0);
    fatal_error(module, line, path, 0);
}

void close_file_now(OutputStream* stream) {
    if (stream->file) {
        plat_fclose(stream->file);
        stream->file = nullptr;
    }
}

void delete_created_directories() {
    for (uint32_t i = 0; i < created_directories.count; i++) {
        char* dir = static_cast<char*>(created_directories.items[i]);
        if (!dir) continue;
        delete_tree(dir);
        free(dir);
        created_directories.items[i] = nullptr;
    }
}

// The writer's part of the error path: the file being written is incomplete, so it is
// closed and deleted (by its full path: the report has changed the current directory by
// now), and the directories the run created go with everything in them.  The file is
// closed first, or Windows would keep its folder.
void release_output_on_error() {
    stop_output_writes();
    plat_release_held_folders();
    OutputStream* s = g_registered.exchange(nullptr);
    if (s && s->file) {
        close_file_now(s);
        char full[520];
        snprintf(full, sizeof full, "%s%c%s", g_output_folder, PLAT_PATH_SEPARATOR, s->path_buffer);
        if (g_output_folder[0] && s->path_buffer && s->path_buffer[0] && strlen(full) < 260) {
            // The file itself, or a link put in its place since: never what that leads to.
            plat_delete_entry(full);
        }
    }
    for (uint32_t i = 0; i < created_files.count; i++) {
        char* file = static_cast<char*>(created_files.items[i]);
        if (!file) continue;
        plat_delete_entry(file); // the file, or a link put in its place: never its target
        free(file);
        created_files.items[i] = nullptr;
    }
    delete_created_directories();
}

uint32_t current_data_size(const OutputStream* s) {
    uint32_t i = s->cursor.data_file;
    return i < g_entries.data_sizes.count ? g_entries.data_sizes.items[i] : 0;
}

// Appends src to dst (260 bytes) without ever running past the buffer.
void append_bounded(char* dst, const char* src) {
    size_t have = strlen(dst);
    size_t n = strlen(src);
    if (have + n > 259) n = have < 259 ? 259 - have : 0;
    memcpy(dst + have, src, n);
    dst[have + n] = 0;
}

bool enter(const char* dir) { return plat_set_current_directory(dir); }

// A directory entry: made below the extraction folder without following a link on the
// way, or a real folder of that name taken as it is.  A link in its place is refused
// (last error 183), as a file there is: using it would put the package's files wherever
// it leads.
bool make_entry_directory(const char* path) {
    bool created = false;
    if (!plat_create_entry_directory(path, &created)) return false;
    if (created) {
        char full[260];
        if (plat_full_path(path, full, sizeof full)) {
            char* copy = mem_strdup(full);
            if (copy) {
                pointer_list_push(&created_directories, copy);
                add_error_cleanup(release_output_on_error);
            }
        }
    }
    return true;
}

} // namespace

void output_stream_init(OutputStream* stream) {
    // A new run (the fuzz targets make many in one process) writes again.
    g_writes_stopped.store(false);
    g_writing.store(0);
    memset(stream, 0, sizeof *stream);
    stream->active = 1;
    stream->deliver = pipeline_feed;
    stream->finish = pipeline_finish;
    stream->path_buffer = static_cast<char*>(mem_alloc(260));
    if (!stream->path_buffer) fatal_error(3, 425, nullptr, 0);
}

void output_stream_free(OutputStream* stream) {
    free(stream->path_buffer);
    stream->path_buffer = nullptr;
}

void register_output_for_cleanup(OutputStream* stream) {
    if (stream && !plat_get_current_directory(g_output_folder, sizeof g_output_folder)) g_output_folder[0] = 0;
    g_registered.store(stream);
    if (stream) add_error_cleanup(release_output_on_error);
}
OutputStream* registered_output() { return g_registered.load(); }

void move_registered_output(OutputStream* from, OutputStream* to) { g_registered.compare_exchange_strong(from, to); }

uint32_t create_entry_folders(const char* path) {
    char prefix[260];
    const size_t len = strlen(path);
    if (len >= sizeof prefix) return PLAT_ERROR_FILENAME_EXCED_RANGE;
    for (size_t i = 0; i <= len; i++) {
        if (path[i] != '/' && path[i] != 0) continue;
        if (i == 0) continue;
        memcpy(prefix, path, i);
        prefix[i] = 0;
        if (!make_entry_directory(prefix)) return plat_last_error();
    }
    return 0;
}

void register_created_file(const char* full_path) {
    char* copy = mem_strdup(full_path);
    if (!copy) return;
    pointer_list_push(&created_files, copy);
    add_error_cleanup(release_output_on_error);
}

void forget_created_file(const char* full_path) {
    for (uint32_t i = 0; i < created_files.count; i++) {
        char* known = static_cast<char*>(created_files.items[i]);
        if (known && strcmp(known, full_path) == 0) {
            free(known);
            created_files.items[i] = nullptr;
        }
    }
}

void compose_entry_path(uint32_t index, char* dst) {
    if (index == 0) return;
    uint32_t parent = entry_parent(index - 1);
    // Parents come before their entries (checked when the tables were read), so this
    // recursion ends.
    if (parent != 0 && parent < index) {
        compose_entry_path(parent, dst);
        if (dst[0]) append_bounded(dst, "/");
    }
    append_bounded(dst, entry_name(index - 1));
}

void output_writing_enter() {
    g_writing_thread.store(plat_thread_self());
    g_writing.fetch_add(1);
    if (g_writes_stopped.load()) {
        g_writing.store(0);
        wait_for_the_end();
    }
}

void output_writing_leave() { g_writing.fetch_sub(1); }

void close_output_file(OutputStream* stream) {
    OutputWriting hold;
    close_file_now(stream);
}

void open_output_file(OutputStream* stream) {
    char* path = stream->path_buffer;
    memset(path, 0, 260);
    const uint32_t entry = stream->cursor.next_entry;
    compose_entry_path(entry + 1, path);
    close_output_file(stream);
    // A new file takes the name, whatever was there: an existing read-only file is
    // replaced, and a link planted in the folder is replaced too, never written through.
    // The attributes go on through the new file itself.
    stream->file = plat_create_output_file(path, entry_attributes(entry) & 0xFFFFFF);
    if (!stream->file) writing_failed(3, 338, path);
    plat_set_stream_time(stream->file, entry_time(entry));
}

void write_output(OutputStream* s) {
    OutputWriting hold;
    s->block_offset = 0;
    const uint32_t n_entries = entry_count();
    if (s->cursor.next_entry >= n_entries) return;
    for (;;) {
        if (!s->file) {
            bool made;
            do {
                made = false;
                while (s->cursor.next_entry < n_entries && entry_is_directory(s->cursor.next_entry)) {
                    char path[260] = {};
                    compose_entry_path(s->cursor.next_entry + 1, path);
                    if (!s->discard && !make_entry_directory(path)) writing_failed(3, 470, nullptr);
                    s->cursor.next_entry++;
                    made = true;
                }
                if (s->cursor.next_entry >= n_entries) return;
                while (s->cursor.next_entry < n_entries && entry_is_empty_file(s->cursor.next_entry)) {
                    if (!s->discard) {
                        open_output_file(s);
                        close_output_file(s);
                    }
                    s->cursor.next_entry++;
                    made = true;
                }
                if (s->cursor.next_entry >= n_entries) return;
            } while (made);
            // A discarding stream opens nothing: it passes this way again for every block
            // of the file, which changes nothing, as the cursor stands on a data file.
            if (!s->discard) open_output_file(s);
        }
        if (s->pending == 0) return;
        const uint32_t size = current_data_size(s);
        uint32_t n = size - s->cursor.file_written;
        if (s->pending < n) n = s->pending;
        if (!s->discard && !plat_fwrite_all(s->file, s->block + s->block_offset, n)) {
            // The report names the file, by its full path: on a full disk the user must
            // know which drive and what did not fit.
            char full[520];
            snprintf(full, sizeof full, "%s%c%s", g_output_folder, PLAT_PATH_SEPARATOR, s->path_buffer);
            writing_failed(3, 553, g_output_folder[0] ? full : s->path_buffer);
        }
        s->cursor.file_written += n;
        if (s->cursor.file_written >= size) {
            close_output_file(s);
            s->cursor.data_file++;
            progress_add(1);
            s->cursor.next_entry++;
            if (s->cursor.next_entry >= n_entries) return;
            s->cursor.file_written = 0;
        }
        s->pending -= n;
        s->block_offset += n;
        if (s->pending == 0 || s->cursor.next_entry >= n_entries) return;
    }
}

uint32_t create_directory_path(const char* path, bool for_user_alone) {
    if (!path || !path[0]) return 0;
    char remembered[260];
    if (!plat_get_current_directory(remembered, sizeof remembered)) return plat_last_error();

    // Split off the first component.
    char component[260];
    const char* rest = nullptr;
    size_t len;
    if (path[0] == '/' && path[1] == '/') {
        // A network path: the first component runs to the "/" after the share name.
        const char* server_end = strchr(path + 2, '/');
        if (!server_end) return 0;
        const char* share_end = strchr(server_end + 1, '/');
        if (!share_end) return 0;
        len = static_cast<size_t>(share_end - path);
        rest = share_end + 1;
    } else {
        const char* sep = strchr(path, '/');
        if (!sep) {
            for (const char* p = path; *p; p = plat_char_next(p))
                if (*p == '\\') {
                    sep = p;
                    break;
                }
        }
        len = sep ? static_cast<size_t>(sep - path) : strlen(path);
        rest = sep ? sep + 1 : nullptr;
        if (len == 0 && sep) len = 1; // an absolute path: the root is its first component
    }
    if (len >= sizeof component) return PLAT_ERROR_FILENAME_EXCED_RANGE;
    memcpy(component, path, len);
    component[len] = 0;
    if (rest && !*rest) rest = nullptr;

    const bool drive = len >= 1 && component[len - 1] == ':';
    const bool network = component[0] == '/' && component[1] == '/';
    const bool root = strcmp(component, "/") == 0 || strcmp(component, "\\") == 0;
    const bool up = strncmp(component, "..", 2) == 0;
    if (drive || network || root || up) {
        if (drive && len + 1 < sizeof component) strcat(component, "/");
        if (network)
            for (char* p = component; *p; p++)
                if (*p == '/') *p = '\\';
        if (!enter(component)) return plat_last_error();
        uint32_t err = rest ? create_directory_path(rest, for_user_alone) : 0;
        enter(remembered);
        return err;
    }

    if (for_user_alone ? plat_create_user_directory(component) : plat_create_directory(component)) {
        char full[260];
        if (plat_full_path(component, full, sizeof full)) {
            char* copy = mem_strdup(full);
            if (copy) {
                pointer_list_push(&created_directories, copy);
                add_error_cleanup(release_output_on_error);
            }
        }
        if (rest) {
            uint32_t err = enter(component) ? create_directory_path(rest, for_user_alone) : plat_last_error();
            enter(remembered);
            if (err) {
                plat_remove_directory(component);
                return err;
            }
        }
        return 0;
    }
    uint32_t err = plat_last_error();
    if (err == PLAT_ERROR_ALREADY_EXISTS || err == PLAT_ERROR_FILE_EXISTS) {
        if (!rest) {
            // Something of that name exists: fine for a directory, an error otherwise.
            uint32_t a = plat_get_attributes(component);
            return (a != PLAT_INVALID_ATTRIBUTES && (a & PLAT_ATTR_DIRECTORY)) ? 0u : uint32_t{PLAT_ERROR_ALREADY_EXISTS};
        }
        if (!enter(component)) return plat_last_error();
        err = create_directory_path(rest, for_user_alone);
        enter(remembered);
        return err;
    }
    enter(remembered);
    return err;
}

bool delete_tree(const char* path) {
    const uint32_t attrs = plat_get_attributes(path);
    // A link: the link goes (where the system can remove it by itself), never what it
    // leads to.
    if (attrs != PLAT_INVALID_ATTRIBUTES && (attrs & PLAT_ATTR_REPARSE_POINT)) return plat_delete_entry(path);
    char remembered[260];
    if (!plat_get_current_directory(remembered, sizeof remembered)) return false;
    // Entered without following a link, so that a link put in the folder's place since
    // the check above does not lead the deletion elsewhere.
    if (!plat_enter_directory(path)) return true;
    if (PlatDir* dir = plat_dir_open(".")) {
        PlatDirEntry e;
        while (plat_dir_next(dir, &e)) {
            if (strcmp(e.name, ".") == 0 || strcmp(e.name, "..") == 0) continue;
            if (e.is_directory && !e.is_link) {
                plat_set_attributes(e.name, PLAT_ATTR_NORMAL);
                delete_tree(e.name);
            } else {
                // A file or a link; plat_delete_entry makes a read-only file writable itself
                // and leaves a folder link that the system would only remove through its
                // target.
                plat_delete_entry(e.name);
            }
        }
        plat_dir_close(dir);
    }
    enter(remembered);
    const uint32_t now = plat_get_attributes(path);
    if (now != PLAT_INVALID_ATTRIBUTES && (now & PLAT_ATTR_REPARSE_POINT)) return plat_delete_entry(path);
    plat_set_attributes(path, PLAT_ATTR_NORMAL);
    return plat_remove_directory(path);
}

void set_directory_times() {
    for (uint32_t i = 0; i < entry_count(); i++) {
        if (!entry_is_directory(i)) continue;
        char path[260] = {};
        compose_entry_path(i + 1, path);
        plat_set_entry_time(path, entry_time(i));
    }
}
