#include "stages/archive/cabinet_library.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/progress.h"
#include "package/format.h"
#include "package/records.h"
#include "pipeline/paged_store.h"
#include "pipeline/temp_folder.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t NOT_SUPPORTED = 50;
constexpr intptr_t FCI_HANDLE_CABINET = 99;
constexpr intptr_t FCI_HANDLE_SOURCE = 100;
constexpr int32_t STORE_CAPACITY = 0x100000;
constexpr uint32_t NAME_BUFFER = 256;
constexpr uint32_t LIBRARY_LIMIT = 1000000000; // cabinet size and folder threshold: one cabinet, one go

constexpr StageFailure failure(unsigned line, uint32_t code = CODE_BAD_DATA) { return {line, code}; }

// The library's structures, as its published interface lays them out (32-bit Windows:
// int and long are 32 bits, pointers and handles too).
struct Erf {
    int32_t oper;
    int32_t type;
    int32_t error;
};
struct Ccab {
    uint32_t cb;
    uint32_t folder_threshold;
    uint32_t reserve_header;
    uint32_t reserve_folder;
    uint32_t reserve_data;
    int32_t cabinet_number;
    int32_t disk_number;
    int32_t fail_on_incompressible;
    uint16_t set_id;
    char disk[256];
    char cabinet[256];
    char cabinet_path[256];
};

using FnAlloc = void* (*)(uint32_t size);
using FnFree = void (*)(void* block);
using FnOpen = intptr_t (*)(char* name, int flags, int mode, int* err, void* context);
using FnRead = uint32_t (*)(intptr_t handle, void* buffer, uint32_t count, int* err, void* context);
using FnWrite = uint32_t (*)(intptr_t handle, void* buffer, uint32_t count, int* err, void* context);
using FnClose = int (*)(intptr_t handle, int* err, void* context);
using FnSeek = int32_t (*)(intptr_t handle, int32_t distance, int origin, int* err, void* context);
using FnDelete = int (*)(char* name, int* err, void* context);
using FnTempFile = int (*)(char* buffer, int size, void* context);
using FnPlaced = int (*)(Ccab* ccab, char* name, int32_t size, int continuation, void* context);
using FnNextCabinet = int (*)(Ccab* ccab, uint32_t previous_size, void* context);
using FnStatus = int32_t (*)(uint32_t kind, uint32_t count1, uint32_t count2, void* context);
using FnOpenInfo = intptr_t (*)(char* name, uint16_t* date, uint16_t* time, uint16_t* attributes, int* err, void* context);

using FnCreate = void* (*)(Erf*, FnPlaced, FnAlloc, FnFree, FnOpen, FnRead, FnWrite, FnClose, FnSeek, FnDelete,
                           FnTempFile, Ccab*, void*);
using FnAddFile = int (*)(void*, char*, char*, int, FnNextCabinet, FnStatus, FnOpenInfo, uint16_t);
using FnFlushFolder = int (*)(void*, FnNextCabinet, FnStatus);
using FnFlushCabinet = int (*)(void*, int, FnNextCabinet, FnStatus);
using FnDestroy = int (*)(void*);

struct FciRun {
    const StageIo* io;
    const uint8_t* header;
    const CabLayout* layout;
    const uint8_t* file;  // the current file entry
    uint32_t bytes_left;
    bool end_flag;
    uint32_t cabinet_size_seen;
    bool take_next_write;
    uint32_t skip_counter;
    uint32_t skip_limit;
    uint32_t store_counter;
    StageFailure failure; // a callback's failure, reported when the library gives up
};

FciRun* run_of(void* context) { return static_cast<FciRun*>(context); }

// --- the shims from the DLLS record ---------------------------------------------------

struct ShimPaths {
    std::atomic<int> state{0}; // 0 not yet, 1 being written, 2 done
    char path[2][260];
    StageFailure failure;
};
ShimPaths g_shims;

StageFailure write_shim(const uint8_t* bytes, uint32_t n, char* path, unsigned create_line, unsigned write_line) {
    PlatFile* f = make_temp_file(path);
    if (!f) {
        path[0] = 0;
        return failure(create_line, 0);
    }
    const bool whole = plat_file_write(f, bytes, n) == n;
    const bool closed = plat_file_close(f);
    plat_file_free(f);
    if (!whole || !closed) {
        path[0] = 0;
        return failure(write_line, 0);
    }
    return STAGE_OK;
}

StageFailure extract_shims() {
    const TaggedRecord* r = find_record(&g_records, TAG_DLLS);
    if (!r || !r->data) return STAGE_OK;
    const uint8_t* p = r->data;
    const uint32_t size = r->size;
    // Lengths that run past the record would write whatever memory follows it.
    if (size < 4) return failure(478);
    const uint32_t first = get_le32(p);
    if (first > size - 4) return failure(478);
    uint32_t at = 4 + first;
    uint32_t second = 0;
    if (size - at >= 4) {
        second = get_le32(p + at);
        at += 4;
        if (second > size - at) return failure(478);
    }
    if (first) {
        StageFailure f = write_shim(p + 4, first, g_shims.path[0], 3146, 3150);
        if (f.line) return f;
    }
    if (second) return write_shim(p + at, second, g_shims.path[1], 3168, 3172);
    return STAGE_OK;
}

// The shims are written once, by the first cabinet that needs one; a second cabinet
// stage running at the same time waits for that.
StageFailure shim_path(int which, const char** path) {
    int expected = 0;
    if (g_shims.state.compare_exchange_strong(expected, 1)) {
        g_shims.failure = extract_shims();
        g_shims.state.store(2);
    }
    while (g_shims.state.load() != 2) plat_sleep(1);
    if (g_shims.failure.line) return g_shims.failure;
    *path = g_shims.path[which][0] ? g_shims.path[which] : nullptr;
    return STAGE_OK;
}

// --- callbacks -------------------------------------------------------------------------

void* fci_alloc(uint32_t size) {
    void* p = mem_alloc(size ? size : 1);
    if (p) memset(p, 0, size);
    return p;
}
void fci_free(void* block) { free(block); }
int fci_nop_placed(Ccab*, char*, int32_t, int, void*) { return 0; }
int fci_nop_delete(char*, int*, void*) { return 0; }
// The cabinet is never split (its size limit is far beyond any cabinet), so no next one
// is ever asked for; some versions of the library refuse a call without this callback.
int fci_no_next_cabinet(Ccab*, uint32_t, void*) { return 0; }

int fci_get_temp_file(char* buffer, int size, void*) {
    if (size < 5) return 0;
    memcpy(buffer, "temp", 5);
    return 1;
}

bool is_store(intptr_t handle) { return handle > FCI_HANDLE_SOURCE; }
PagedStore* store_of(intptr_t handle) { return reinterpret_cast<PagedStore*>(handle); }

intptr_t fci_open(char* name, int, int, int* err, void* context) {
    FciRun* run = run_of(context);
    if (strcmp(name, "temp") != 0) return FCI_HANDLE_CABINET;
    run->store_counter++;
    PagedStore* store = static_cast<PagedStore*>(mem_alloc(sizeof(PagedStore)));
    if (!store) {
        run->failure = failure(2856, 0);
        *err = ENOMEM;
        return -1;
    }
    memset(store, 0, sizeof *store);
    store_init(store, STORE_CAPACITY);
    return reinterpret_cast<intptr_t>(store);
}

// Reads the current file's content; with an inner stage's output the content runs to
// that output's end, whatever the entry's size said.
uint32_t read_source_once(FciRun* run, uint8_t* buffer, uint32_t count) {
    const StageIo* io = run->io;
    const uint32_t k = count < run->bytes_left ? count : run->bytes_left;
    bool end = false;
    const uint32_t got = io->read(io->opaque, buffer, k, &end, true);
    if (got < k) {
        run->bytes_left = 0;
        run->end_flag = true;
        return got;
    }
    if (!(io->chained && io->chained(io->opaque))) {
        run->bytes_left -= k;
        return k;
    }
    run->bytes_left = 0xFFFFFFFF;
    if (count <= k) return k;
    const uint32_t more = io->read(io->opaque, buffer + k, count - k, &end, true);
    if (more < count - k) {
        run->bytes_left = 0;
        run->end_flag = true;
    }
    return k + more;
}

uint32_t fci_read(intptr_t handle, void* buffer, uint32_t count, int* err, void* context) {
    if (is_store(handle)) {
        const int32_t n = store_read(store_of(handle), buffer, static_cast<int32_t>(count));
        if (static_cast<uint32_t>(n) < count) *err = errno;
        return static_cast<uint32_t>(n);
    }
    FciRun* run = run_of(context);
    if (handle != FCI_HANDLE_SOURCE) return 0;
    uint8_t* b = static_cast<uint8_t*>(buffer);
    if (run->bytes_left > 0) return read_source_once(run, b, count);
    const StageIo* io = run->io;
    if (!(io->chained && io->chained(io->opaque))) return 0;
    if (run->end_flag) {
        run->end_flag = false;
        return 0;
    }
    // The announced size is used up but an inner stage's output goes on: what this read
    // takes belongs to the file, so it is handed to the library, not dropped.
    run->bytes_left = 0xFFFFFFFF;
    const uint32_t n = read_source_once(run, b, count);
    if (n == 0) run->end_flag = false;
    return n;
}

void emit(FciRun* run, const void* bytes, uint32_t n) { run->io->write(run->io->opaque, static_cast<const uint8_t*>(bytes), n); }

uint32_t fci_write(intptr_t handle, void* buffer, uint32_t count, int*, void* context) {
    if (is_store(handle)) return static_cast<uint32_t>(store_write(store_of(handle), buffer, static_cast<int32_t>(count)));
    FciRun* run = run_of(context);
    if (!run->take_next_write) {
        // The library goes back to rewrite what it wrote; the output already has it.
        run->take_next_write = true;
        run->cabinet_size_seen = 0;
        return count;
    }
    const uint8_t* h = run->header;
    if (count > CAB_HEADER_FIXED && run->cabinet_size_seen == 0) {
        // A library that writes its header with the reserve fields and area in one go:
        // the same replacements, inside the one buffer.
        uint8_t* b = static_cast<uint8_t*>(buffer);
        run->cabinet_size_seen = get_le32(b + CFH_CABINET_SIZE);
        memcpy(b, "MSCF", 4);
        if (run->layout->flags & CAB_FLAG_RESERVE) {
            const uint32_t stored = CFH_RESERVE_FIXED + get_le16(h + CFH_HEADER_RESERVE);
            const uint32_t here = stored < count ? stored : count;
            memcpy(b + CAB_HEADER_FIXED, h + CAB_HEADER_FIXED, here - CAB_HEADER_FIXED);
            emit(run, b, here);
            emit(run, h + here, stored - here);
            run->skip_limit = stored - here;
            if (count > here) emit(run, b + here, count - here);
            return count;
        }
        emit(run, b, count);
        return count;
    }
    if (count == CAB_HEADER_FIXED && run->cabinet_size_seen == 0) {
        uint8_t fixed[CAB_HEADER_FIXED];
        memcpy(fixed, buffer, CAB_HEADER_FIXED);
        run->cabinet_size_seen = get_le32(fixed + CFH_CABINET_SIZE);
        memcpy(fixed, "MSCF", 4);
        emit(run, fixed, CAB_HEADER_FIXED);
        if (run->layout->flags & CAB_FLAG_RESERVE) {
            // The stored reserve fields and area replace the library's own.
            const uint16_t reserve = get_le16(h + CFH_HEADER_RESERVE);
            run->skip_limit = reserve + 4u;
            emit(run, h + CFH_HEADER_RESERVE, 4);
            emit(run, h + CFH_RESERVE_FIXED, reserve);
        }
        return count;
    }
    if (run->skip_counter < run->skip_limit) {
        run->skip_counter += count;
        return count;
    }
    emit(run, buffer, count);
    return count;
}

int fci_close(intptr_t handle, int*, void*) {
    if (is_store(handle)) {
        store_free(store_of(handle));
        free(store_of(handle));
    }
    return 0;
}

int32_t fci_seek(intptr_t handle, int32_t distance, int origin, int*, void* context) {
    if (is_store(handle)) return store_seek(store_of(handle), distance, origin);
    FciRun* run = run_of(context);
    if (origin == 2) return static_cast<int32_t>(run->cabinet_size_seen);
    run->take_next_write = false;
    return distance;
}

intptr_t fci_get_open_info(char*, uint16_t* date, uint16_t* time, uint16_t* attributes, int*, void* context) {
    FciRun* run = run_of(context);
    *date = get_le16(run->file + CFFILE_DATE);
    *time = get_le16(run->file + CFFILE_TIME);
    *attributes = get_le16(run->file + CFFILE_ATTRIBS);
    run->bytes_left = get_le32(run->file + CFFILE_SIZE);
    run->end_flag = false;
    return FCI_HANDLE_SOURCE;
}

int32_t fci_status(uint32_t kind, uint32_t, uint32_t count2, void*) {
    if (kind == 0 && count2) progress_add(count2);
    return 0;
}

uint32_t folder_of(uint16_t index, uint16_t folder_count) {
    if (index == CAB_FOLDER_CONTINUED_FROM_PREV) return 0;
    if (index == CAB_FOLDER_CONTINUED_TO_NEXT) return folder_count - 1u;
    return index;
}

struct Library {
    void* module;
    FnCreate create;
    FnAddFile add_file;
    FnFlushFolder flush_folder;
    FnFlushCabinet flush_cabinet;
    FnDestroy destroy;
};

StageFailure add_files(FciRun* run, const Library& lib, void* hfci) {
    const CabLayout* lay = run->layout;
    const uint8_t* h = run->header;
    char source[NAME_BUFFER] = "file";
    for (uint32_t i = 0; i < lay->file_count; i++) {
        const uint8_t* entry = h + lay->file_at[i];
        const uint16_t index = get_le16(entry + CFFILE_FOLDER);
        uint32_t e = 1; // what a left-out entry counts as for the folder change below
        if (index == CAB_FOLDER_CONTINUED_BOTH) return failure(643);
        if (index != CAB_FOLDER_CONTINUED_FROM_PREV) {
            run->file = entry;
            e = folder_of(index, lay->folder_count);
            const char* name = reinterpret_cast<const char*>(entry + CFFILE_NAME);
            char name_buf[NAME_BUFFER];
            const size_t len = strlen(name);
            if (len >= NAME_BUFFER) return failure(642);
            memcpy(name_buf, name, len + 1);
            const uint16_t type = get_le16(h + lay->folders_at + e * lay->folder_entry_size + CFFOLDER_TYPE);
            if ((type & CAB_TYPE_MASK) == CAB_TYPE_QUANTUM) return failure(644);
            const uint16_t attributes = get_le16(entry + CFFILE_ATTRIBS);
            if (!lib.add_file(hfci, source, name_buf, (attributes & 0x40) != 0, fci_no_next_cabinet, fci_status, fci_get_open_info, type))
                return run->failure.line ? run->failure : failure(641);
        }
        if (i + 1 < lay->file_count) {
            const uint16_t next = get_le16(h + lay->file_at[i + 1] + CFFILE_FOLDER);
            if (folder_of(next, lay->folder_count) != e) lib.flush_folder(hfci, fci_no_next_cabinet, fci_status);
        }
    }
    return STAGE_OK;
}

} // namespace

StageFailure rebuild_fci(const StageIo* io, const uint8_t* header, const CabLayout* layout) {
    // Linux has no cabinet library; the run ends before any of the cabinet is written.
    if (!plat_loads_windows_libraries()) return failure(480, NOT_SUPPORTED);
    const char* path = nullptr;
    StageFailure f = shim_path((header[CFH_RESERVED1] & 1) ? 1 : 0, &path);
    if (f.line) return f;
    if (!path) return failure(480, NOT_SUPPORTED);

    Library lib = {};
    lib.module = plat_load_library(path);
    if (!lib.module) return failure(480, 0);
    lib.create = reinterpret_cast<FnCreate>(plat_library_symbol(lib.module, "dll_FCICreate"));
    lib.add_file = reinterpret_cast<FnAddFile>(plat_library_symbol(lib.module, "dll_FCIAddFile"));
    lib.flush_folder = reinterpret_cast<FnFlushFolder>(plat_library_symbol(lib.module, "dll_FCIFlushFolder"));
    lib.flush_cabinet = reinterpret_cast<FnFlushCabinet>(plat_library_symbol(lib.module, "dll_FCIFlushCabinet"));
    lib.destroy = reinterpret_cast<FnDestroy>(plat_library_symbol(lib.module, "dll_FCIDestroy"));
    if (!lib.create || !lib.add_file || !lib.flush_folder || !lib.flush_cabinet || !lib.destroy) {
        plat_free_library(lib.module);
        return failure(489, 0);
    }

    Ccab ccab;
    memset(&ccab, 0, sizeof ccab);
    ccab.cb = LIBRARY_LIMIT;
    ccab.folder_threshold = LIBRARY_LIMIT;
    if (layout->flags & CAB_FLAG_RESERVE) {
        ccab.reserve_header = get_le16(header + CFH_HEADER_RESERVE);
        ccab.reserve_folder = header[CFH_FOLDER_RESERVE];
        ccab.reserve_data = header[CFH_BLOCK_RESERVE];
    }
    ccab.cabinet_number = get_le16(header + CFH_CABINET_NUMBER);
    ccab.set_id = get_le16(header + CFH_SET_ID);
    memcpy(ccab.cabinet, "cab", 4);

    FciRun run = {};
    run.io = io;
    run.header = header;
    run.layout = layout;
    run.take_next_write = true;
    Erf erf = {};
    void* hfci = lib.create(&erf, fci_nop_placed, fci_alloc, fci_free, fci_open, fci_read, fci_write, fci_close, fci_seek,
                            fci_nop_delete, fci_get_temp_file, &ccab, &run);
    if (!hfci) {
        plat_free_library(lib.module);
        return run.failure.line ? run.failure : failure(564, CODE_INTERNAL);
    }
    f = add_files(&run, lib, hfci);
    if (!f.line && !lib.flush_cabinet(hfci, 0, fci_no_next_cabinet, fci_status)) f = run.failure.line ? run.failure : failure(686);
    lib.destroy(hfci);
    plat_free_library(lib.module);
    return f;
}
