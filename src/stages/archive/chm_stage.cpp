#include "stages/archive/chm_stage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"

namespace {

constexpr uint32_t CHM_WIDE_NAME_ERROR = 3408;

struct Chm {
    const StageIo* io;
    const uint8_t* record;
    uint32_t size, pos;
    PlatHelpStorage* storage;
    uint32_t in_total;
    uint64_t consumed;
    bool chained_seen;
};

// The next name entry into name (empty at the record's end).
StageFailure read_name(Chm* c, char name[CHM_NAME_MAX + 1]) {
    name[0] = 0;
    if (c->pos >= c->size) return STAGE_OK;
    const uint8_t kind = c->record[c->pos++];
    if (kind == 1) return {314, CHM_WIDE_NAME_ERROR};
    if (kind != 0) return {315, CODE_BAD_DATA};
    const uint32_t left = c->size - c->pos;
    const uint32_t span = left < CHM_NAME_MAX + 1 ? left : CHM_NAME_MAX + 1;
    const void* end = std::memchr(c->record + c->pos, 0, span);
    if (!end) return {316, CODE_BAD_DATA};
    const uint32_t len = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (c->record + c->pos));
    std::memcpy(name, c->record + c->pos, len + 1);
    c->pos += len + 1;
    return STAGE_OK;
}

// A stream's content: size bytes of the stage's own input, or an inner stage's whole
// output.
StageFailure read_stream(Chm* c, uint32_t size, uint8_t** data, uint32_t* got) {
    *data = nullptr;
    *got = 0;
    const bool chained = c->io->chained && c->io->chained(c->io->opaque);
    if (!chained) {
        // The buffer grows with the bytes that arrive (doubling), not to the size the
        // record states: a record that states 4 GiB for a few bytes must not have the
        // stage ask for 4 GiB.  Only the builder's memory reads come back short.
        uint32_t cap = 0;
        while (*got < size) {
            if (*got == cap) {
                const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(cap ? 2ull * cap : 0x10000, size));
                auto* p = static_cast<uint8_t*>(mem_realloc(*data, want));
                if (!p) return {262, 0};
                *data = p;
                cap = want;
            }
            const uint32_t step = cap - *got;
            const uint32_t n = c->io->read(c->io->opaque, *data + *got, step, nullptr, false);
            *got += n;
            if (n < step) break;
        }
        c->consumed += *got;
        return STAGE_OK;
    }
    c->chained_seen = true;
    uint32_t cap = 0;
    for (;;) {
        if (*got == cap) {
            cap = cap ? 2 * cap : 0x10000;
            auto* p = static_cast<uint8_t*>(mem_realloc(*data, cap));
            if (!p) return {359, 0};
            *data = p;
        }
        bool end = false;
        *got += c->io->read(c->io->opaque, *data + *got, cap - *got, &end, true);
        if (end) return STAGE_OK;
    }
}

// One storage level; parent null: the level could not be created, its entries are read
// and left out.
StageFailure walk(Chm* c, void* parent, uint32_t depth) {
    if (depth > CHM_MAX_DEPTH) return {317, CODE_BAD_DATA};
    char name[CHM_NAME_MAX + 1];
    for (;;) {
        StageFailure f = read_name(c, name);
        if (f.line || name[0] == 0) return f;
        if (name[0] == '*' && name[1] == '*') return STAGE_OK;
        if (name[0] == '*') {
            void* sub = parent ? c->storage->create_storage(c->storage, parent, name + 1) : nullptr;
            f = walk(c, sub, depth + 1);
            if (sub) c->storage->release(c->storage, sub);
            if (f.line) return f;
            continue;
        }
        if (c->size - c->pos < 4) return {318, CODE_BAD_DATA};
        const uint32_t size = get_le32(c->record + c->pos);
        c->pos += 4;
        void* stream = parent ? c->storage->create_stream(c->storage, parent, name) : nullptr;
        uint8_t* data = nullptr;
        uint32_t got = 0;
        f = read_stream(c, size, &data, &got);
        if (!f.line && stream) c->storage->write_stream(c->storage, stream, data, got);
        if (stream) c->storage->release(c->storage, stream);
        std::free(data);
        if (f.line) return f;
    }
}

// Hands the made file to the output, bytes 16 to 23 replaced, and deletes it.
StageFailure read_back(Chm* c, const char* path, uint32_t stamp, uint32_t language) {
    FILE* f = plat_fopen(path, "rb");
    if (!f) {
        // The path must outlive the rebuild until the stage thread has reported it.
        static thread_local char failed[260];
        std::memcpy(failed, path, sizeof failed);
        return {480, 0, 0, failed};
    }
    auto* buf = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    StageFailure result = STAGE_OK;
    if (!buf) result = {490, 0};
    uint64_t at = 0;
    while (!result.line) {
        const size_t n = std::fread(buf, 1, CHANNEL_BLOCK_SIZE, f);
        if (n == 0) {
            if (std::ferror(f)) result = {490, 0};
            break;
        }
        // The header's time stamp and language, wherever the first bytes fall.
        for (uint32_t i = 0; i < 8; i++) {
            const uint64_t p = CHM_HEADER_PATCH + i;
            if (p >= at && p < at + n) buf[p - at] = static_cast<uint8_t>((i < 4 ? stamp : language) >> (8 * (i % 4)));
        }
        c->io->write(c->io->opaque, buf, static_cast<uint32_t>(n));
        at += n;
    }
    std::free(buf);
    std::fclose(f);
    plat_delete_file(path);
    return result;
}

} // namespace

StageFailure chm_rebuild(const StageIo* io, const StageRun* run) {
    if (!run->record) {
        io->copy_buffered(io->opaque, run->in_total);
        return STAGE_OK;
    }
    if (run->record_size < 8) return {300, CODE_BAD_DATA};
    const uint32_t stamp = get_le32(run->record), language = get_le32(run->record + 4);
    if (!io->help_storage_new || !io->temp_file_path) return {474, CODE_INTERNAL};
    Chm c = {io, run->record, run->record_size, 8, nullptr, run->in_total, 0, false};
    c.storage = io->help_storage_new();
    if (!c.storage) return {474, CODE_INTERNAL};
    char path[260] = {};
    io->temp_file_path(path);
    void* root = c.storage->create_file(c.storage, path);
    if (!root) {
        c.storage->close(c.storage);
        return {474, CODE_INTERNAL};
    }
    StageFailure f = walk(&c, root, 0);
    c.storage->release(c.storage, root);
    c.storage->close(c.storage);
    if (f.line) {
        plat_delete_file(path);
        return f;
    }
    f = read_back(&c, path, stamp, language);
    if (f.line) return f;
    // What of its own input no stream took goes out after the file.
    if (!c.chained_seen && c.consumed < c.in_total) io->copy_buffered(io->opaque, static_cast<uint32_t>(c.in_total - c.consumed));
    return STAGE_OK;
}
