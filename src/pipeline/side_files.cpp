#include "pipeline/side_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/md5.h"
#include "common/memory.h"
#include "pipeline/channels.h"
#include "pipeline/output_writer.h"
#include "pipeline/temp_folder.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t DRAIN_PIECE = 0x100000;

// The name with "/" between its components (both systems take it).  A trail byte of a
// double-byte character is no separator.
void side_path(const char* name, char out[260]) {
    std::strcpy(out, name);
    for (char* p = out; *p; p = const_cast<char*>(plat_char_next(p)))
        if (*p == '\\') *p = '/';
}

FILE* open_file(StageContext* ctx) { return static_cast<FILE*>(ctx->side_file); }

// A test run writes nothing below any folder, so a side file goes into the run's private
// temporary folder instead (removed with it), under a name made from its own: a stage
// that reads back a file it wrote finds it by the name it gave, and the same name is the
// same file, as below the extraction folder.
bool test_run() {
    const OutputStream* output = registered_output();
    return output && output->discard;
}

// False (last error set) when the temporary folder's path leaves no room for the name.
bool test_run_path(const char* name, char out[260]) {
    char folder[260];
    get_temp_folder(folder, true);
    uint8_t digest[16];
    md5_digest(name, std::strlen(name), digest);
    char hex[33];
    md5_hex_upper(digest, hex);
    if (std::strlen(folder) + 5 + 32 >= 260) {
        plat_set_last_error(PLAT_ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::strcpy(out, folder);
    std::strcat(out, "side_");
    std::strcat(out, hex);
    return true;
}

} // namespace

bool side_file_name_ok(const char* name) {
    if (std::strlen(name) >= 260) return false;
    const char* start = name;
    for (const char* p = name;; p = plat_char_next(p)) {
        const bool sep = *p == '/' || *p == '\\' || *p == 0;
        if (!sep) {
            if (*p == ':') return false;
            continue;
        }
        const size_t len = static_cast<size_t>(p - start);
        if (len == 0 || (len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.')) return false;
        if (*p == 0) return true;
        start = p + 1;
    }
}

int side_file_create(StageContext* ctx, const char* name) {
    side_file_close(ctx);
    if (!side_file_name_ok(name)) return 1;
    char path[260];
    side_path(name, path);
    if (test_run()) {
        char scratch[260];
        if (!test_run_path(path, scratch)) return 2;
        // The run's own folder, made new and private: nobody else can have put a link there.
        FILE* f = plat_fopen(scratch, "wb");
        if (!f) return 2;
        ctx->side_file = f;
        return 0;
    }
    if (char* slash = std::strrchr(path, '/')) {
        *slash = 0;
        const uint32_t err = create_entry_folders(path);
        *slash = '/';
        if (err) {
            plat_set_last_error(err);
            return 2;
        }
    }
    char full[260];
    const bool known = plat_full_path(path, full, sizeof full);
    // A new file takes the name: a link planted there is replaced, never written through.
    FILE* f = plat_create_output_file(path, PLAT_ATTR_NORMAL);
    if (!f) return 2;
    ctx->side_file = f;
    if (known) register_created_file(full);
    return 0;
}

bool side_file_write(StageContext* ctx, const uint8_t* data, uint32_t len) {
    FILE* f = open_file(ctx);
    return f && std::fwrite(data, 1, len, f) == len;
}

void side_file_close(StageContext* ctx) {
    if (FILE* f = open_file(ctx)) plat_fclose(f);
    ctx->side_file = nullptr;
}

bool side_file_drain(StageContext* ctx, const char* name, void (*sink)(void* user, const uint8_t* data, uint32_t len),
                     void* user) {
    side_file_close(ctx);
    char path[260];
    side_path(name, path);
    const bool scratch = test_run();
    if (scratch) {
        char moved[260];
        if (!test_run_path(path, moved)) return false;
        std::strcpy(path, moved);
    }
    FILE* f = plat_fopen(path, "rb");
    if (!f) return false;
    auto* buf = static_cast<uint8_t*>(mem_alloc(DRAIN_PIECE));
    bool ok = buf != nullptr;
    while (ok) {
        const size_t n = std::fread(buf, 1, DRAIN_PIECE, f);
        if (n) sink(user, buf, static_cast<uint32_t>(n));
        if (n < DRAIN_PIECE) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::free(buf);
    plat_fclose(f);
    if (!ok) return false;
    char full[260];
    if (!scratch && plat_full_path(path, full, sizeof full)) forget_created_file(full);
    return plat_delete_entry(path);
}
