#include "stages/archive/compound_stage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/format.h"
#include "pipeline/paged_store.h"

namespace {

constexpr unsigned MODULE = 23;
constexpr uint32_t STORE_CAPACITY = 0x100000;
constexpr uint32_t COPY_BUFFER = 0x100000;
constexpr uint32_t ENTRIES_PER_SECTOR = CFB_SECTOR_SIZE / CFB_ENTRY_SIZE;
constexpr uint32_t VALUES_PER_SECTOR = CFB_SECTOR_SIZE / 4;
// Store positions stay below 2 GiB: the last sector a store can take.
constexpr uint32_t MAX_SECTOR = (0x7FFFFFFFu - 2 * CFB_SECTOR_SIZE) >> CFB_SECTOR_SHIFT;

constexpr StageFailure failure(unsigned line, uint32_t code = CODE_BAD_DATA) { return {line, code}; }

#define TRY(expr)                 \
    do {                          \
        StageFailure f_ = (expr); \
        if (f_.line) return f_;   \
    } while (0)

// A chain of sectors, followed once through the FAT.
struct Chain {
    uint32_t* sectors;
    uint32_t length;
    bool ended; // reached end-of-chain (not a free or out-of-table value, not a cycle)
};

struct CompoundRebuild {
    const StageIo* io;
    PagedStore* store;
    const uint8_t* record;
    uint32_t size;
    uint32_t pos;
    const uint8_t* header;
    const uint8_t* difat;   // difat_count sectors in the record
    uint32_t difat_count;
    const uint8_t* fat;     // fat_count sectors in the record
    uint32_t fat_count;
    const uint8_t* minifat; // minifat_count sectors in the record
    uint32_t minifat_count;
    uint32_t mini_size;     // bytes of a mini sector
    uint32_t per;           // mini sectors per sector
    uint32_t cutoff;
    const uint8_t* root;
    Chain mini_stream;      // the root entry's chain, which holds the mini sectors
    Chain directory;
    uint8_t* visited;       // one flag per directory entry
    uint8_t sector[CFB_SECTOR_SIZE];
    uint32_t file_size;
    uint32_t trailing;
    bool chained_seen;      // an inner stage's output has come in: in_total bounds nothing now
};

const uint8_t* take(CompoundRebuild* st, uint32_t n) {
    if (n > st->size - st->pos) return nullptr;
    const uint8_t* p = st->record + st->pos;
    st->pos += n;
    return p;
}

StageFailure take_sectors(CompoundRebuild* st, uint32_t count, const uint8_t** out) {
    if (count > (st->size - st->pos) / CFB_SECTOR_SIZE) return failure(230);
    *out = take(st, count * CFB_SECTOR_SIZE);
    return STAGE_OK;
}

StageFailure put_at(CompoundRebuild* st, uint32_t position, const uint8_t* data, uint32_t len) {
    store_seek(st->store, static_cast<int32_t>(position), 0);
    store_write(st->store, data, static_cast<int32_t>(len));
    return STAGE_OK;
}

StageFailure put_sector(CompoundRebuild* st, const uint8_t* data, uint32_t n) {
    if (n > MAX_SECTOR) return failure(260);
    return put_at(st, (n << CFB_SECTOR_SHIFT) + CFB_HEADER_SIZE, data, CFB_SECTOR_SIZE);
}

// The value of entry n of a table held as sectors in the record; false when n lies past it.
bool table_value(const uint8_t* table, uint32_t sectors, uint32_t n, uint32_t* value) {
    if (n / VALUES_PER_SECTOR >= sectors) return false;
    *value = get_le32(table + 4ull * n);
    return true;
}

// Follows the FAT from start until end-of-chain, a marker, a sector past the FAT or, on a
// cycle, as many steps as the FAT has entries.
StageFailure follow_chain(CompoundRebuild* st, uint32_t start, Chain* chain) {
    const uint64_t limit = static_cast<uint64_t>(st->fat_count) * VALUES_PER_SECTOR;
    chain->sectors = static_cast<uint32_t*>(mem_alloc((limit ? limit : 1) * sizeof(uint32_t)));
    if (!chain->sectors) return failure(243, 0);
    chain->length = 0;
    chain->ended = false;
    uint32_t n = start;
    while (n < CFB_MAX_REGULAR && chain->length < limit) {
        uint32_t next = 0;
        if (!table_value(st->fat, st->fat_count, n, &next)) break;
        chain->sectors[chain->length++] = n;
        n = next;
    }
    chain->ended = n == CFB_END_OF_CHAIN;
    return STAGE_OK;
}

StageFailure put_mini_sector(CompoundRebuild* st, const uint8_t* data, uint32_t k) {
    if (k / st->per >= st->mini_stream.length) return failure(300);
    const uint32_t n = st->mini_stream.sectors[k / st->per];
    if (n > MAX_SECTOR) return failure(260);
    return put_at(st, (n << CFB_SECTOR_SHIFT) + CFB_HEADER_SIZE + (k % st->per) * st->mini_size, data, st->mini_size);
}

// One (mini) sector of input.  A record can ask for more than the package holds (a larger
// file size adds free sectors, a longer chain more stream sectors), and a plain read past
// the stage's own input would wait for ever.  While only the stage's own input has come,
// in_total bounds it, and a read that ends short fails here.  Once an inner stage's
// output has come, the bytes counted no longer match in_total (they are the inner output,
// not the inner input), so plain reads go on; the pipeline ends a run whose data ends
// while a stage still waits (20, 660).
StageFailure read_input(CompoundRebuild* st, uint32_t len) {
    const StageIo* io = st->io;
    uint32_t got = 0;
    if (!st->chained_seen && io->read_within_total) {
        bool end = false;
        got = io->read_within_total(io->opaque, st->sector, len, &end);
        if (got < len && !io->chained(io->opaque)) return failure(235);
    }
    if (got < len) {
        // An inner output ended inside this unit; the rest comes from what follows it.
        st->chained_seen = true;
        io->read(io->opaque, st->sector + got, len - got, nullptr, false);
    }
    if (io->chained(io->opaque)) st->chained_seen = true;
    return STAGE_OK;
}

// A stream's content, whole (mini) sectors along its chain until its size is reached.
StageFailure read_stream(CompoundRebuild* st, const uint8_t* entry) {
    const uint32_t z = get_le32(entry + CFB_ENTRY_SIZE_FIELD);
    uint32_t n = get_le32(entry + CFB_ENTRY_START);
    if (z == 0) return STAGE_OK;
    const bool mini = z < st->cutoff;
    const uint32_t unit = mini ? st->mini_size : CFB_SECTOR_SIZE;
    for (uint64_t done = 0;;) {
        if (n >= CFB_MAX_REGULAR) return failure(270);
        TRY(read_input(st, unit));
        TRY(mini ? put_mini_sector(st, st->sector, n) : put_sector(st, st->sector, n));
        done += unit;
        if (done >= z) return STAGE_OK;
        const bool ok = mini ? table_value(st->minifat, st->minifat_count, n, &n) : table_value(st->fat, st->fat_count, n, &n);
        if (!ok) return failure(270);
    }
}

// The walk, depth first: an entry's child, then its left, then its right sibling, each
// with all that hangs below it.  An explicit stack and a visited flag per entry stand in
// for recursion, so neither a long sibling line nor a cycle can run out of stack.
StageFailure walk(CompoundRebuild* st) {
    const uint64_t entries = static_cast<uint64_t>(st->directory.length) * ENTRIES_PER_SECTOR;
    st->visited = static_cast<uint8_t*>(mem_alloc(entries ? entries : 1));
    uint32_t* stack = static_cast<uint32_t*>(mem_alloc((entries ? entries : 1) * 3 * sizeof(uint32_t)));
    if (!st->visited || !stack) {
        free(stack);
        return failure(243, 0);
    }
    memset(st->visited, 0, entries ? entries : 1);
    if (entries) st->visited[0] = 1;
    uint64_t depth = 0;
    StageFailure f = STAGE_OK;
    auto push_links = [&](const uint8_t* e) {
        const uint32_t links[3] = {get_le32(e + CFB_ENTRY_RIGHT), get_le32(e + CFB_ENTRY_LEFT), get_le32(e + CFB_ENTRY_CHILD)};
        for (uint32_t link : links) {
            if (link == CFB_FREE) continue;
            if (link >= entries || st->visited[link]) return false;
            st->visited[link] = 1;
            stack[depth++] = link;
        }
        return true;
    };
    // Each entry is pushed once (the visited flag is set on the push), so the stack never
    // holds more than the directory's entries.
    if (!push_links(st->root)) f = failure(280);
    while (!f.line && depth > 0) {
        depth--;
        const uint8_t* e = take(st, CFB_ENTRY_SIZE);
        if (!e) {
            f = failure(230);
            break;
        }
        // The entries written during the walk would be overwritten by the directory
        // sectors from the input, so only their contents are placed.
        const uint8_t type = e[CFB_ENTRY_TYPE];
        if (type == CFB_TYPE_UNUSED) f = failure(656);
        else if (type >= 6) f = failure(697);
        else if (type == CFB_TYPE_STREAM) f = read_stream(st, e);
        if (!f.line && !push_links(e)) f = failure(280);
    }
    free(stack);
    return f;
}

uint32_t visited_count(const CompoundRebuild* st) {
    uint32_t n = 0;
    for (uint64_t i = 0; i < static_cast<uint64_t>(st->directory.length) * ENTRIES_PER_SECTOR; i++) n += st->visited[i];
    return n;
}

StageFailure fill_free_sectors(CompoundRebuild* st) {
    for (uint32_t n = 0; n / VALUES_PER_SECTOR < st->fat_count; n++) {
        if (get_le32(st->fat + 4ull * n) != CFB_FREE) continue;
        if ((static_cast<uint64_t>(n) << CFB_SECTOR_SHIFT) + CFB_HEADER_SIZE >= st->file_size) break;
        TRY(read_input(st, CFB_SECTOR_SIZE));
        TRY(put_sector(st, st->sector, n));
    }
    for (uint32_t k = 0; k / VALUES_PER_SECTOR < st->minifat_count; k++) {
        if (get_le32(st->minifat + 4ull * k) != CFB_FREE) continue;
        if (k / st->per >= st->mini_stream.length) break;
        const uint64_t at = (static_cast<uint64_t>(st->mini_stream.sectors[k / st->per]) << CFB_SECTOR_SHIFT) +
                            (k % st->per) * st->mini_size + CFB_HEADER_SIZE;
        if (at >= st->file_size) break;
        TRY(read_input(st, st->mini_size));
        TRY(put_mini_sector(st, st->sector, k));
    }
    return STAGE_OK;
}

StageFailure fill_directory(CompoundRebuild* st) {
    for (uint32_t i = 0; i < st->directory.length; i++) {
        TRY(read_input(st, CFB_SECTOR_SIZE));
        TRY(put_sector(st, st->sector, st->directory.sectors[i]));
    }
    return STAGE_OK;
}

// The k-th FAT sector's number: the header's 109 first, then 127 from each DIFAT sector
// (its last entry is the link to the next one).
bool fat_sector_number(const CompoundRebuild* st, uint32_t k, uint32_t* n) {
    if (k < CFB_HEADER_FAT_SECTORS) {
        *n = get_le32(st->header + CFB_HEADER_DIFAT + 4 * k);
        return true;
    }
    const uint32_t d = (k - CFB_HEADER_FAT_SECTORS) / (VALUES_PER_SECTOR - 1);
    if (d >= st->difat_count) return false;
    *n = get_le32(st->difat + d * CFB_SECTOR_SIZE + 4 * ((k - CFB_HEADER_FAT_SECTORS) % (VALUES_PER_SECTOR - 1)));
    return true;
}

StageFailure rebuild(CompoundRebuild* st) {
    if (!take(st, 4) || !(st->header = take(st, CFB_HEADER_SIZE))) return failure(230);
    const uint8_t* h = st->header;
    const uint32_t mini_shift = get_le16(h + CFB_MINI_SHIFT_OFFSET);
    if (get_le16(h + CFB_SECTOR_SHIFT_OFFSET) != CFB_SECTOR_SHIFT || mini_shift > CFB_SECTOR_SHIFT) return failure(250);
    st->mini_size = 1u << mini_shift;
    st->per = CFB_SECTOR_SIZE / st->mini_size;
    st->cutoff = get_le32(h + CFB_MINI_CUTOFF);

    // DIFAT sectors, each placed where the one before points.
    const uint32_t first_difat = get_le32(h + CFB_FIRST_DIFAT);
    st->difat_count = first_difat != CFB_END_OF_CHAIN ? get_le32(h + CFB_DIFAT_COUNT) : 0;
    TRY(take_sectors(st, st->difat_count, &st->difat));
    uint32_t n = first_difat;
    for (uint32_t d = 0; d < st->difat_count; d++) {
        const uint8_t* sector = st->difat + d * CFB_SECTOR_SIZE;
        TRY(put_sector(st, sector, n));
        n = get_le32(sector + CFB_SECTOR_SIZE - 4);
    }

    st->fat_count = get_le32(h + CFB_FAT_COUNT);
    TRY(take_sectors(st, st->fat_count, &st->fat));
    for (uint32_t k = 0; k < st->fat_count; k++) {
        if (!fat_sector_number(st, k, &n)) return failure(230);
        TRY(put_sector(st, st->fat + k * CFB_SECTOR_SIZE, n));
    }

    st->minifat_count = get_le32(h + CFB_MINI_FAT_COUNT);
    TRY(take_sectors(st, st->minifat_count, &st->minifat));
    n = get_le32(h + CFB_FIRST_MINI_FAT);
    for (uint32_t k = 0; k < st->minifat_count; k++) {
        TRY(put_sector(st, st->minifat + k * CFB_SECTOR_SIZE, n));
        if (k + 1 < st->minifat_count && !table_value(st->fat, st->fat_count, n, &n)) return failure(270);
    }

    if (!(st->root = take(st, CFB_ENTRY_SIZE))) return failure(230);
    TRY(put_at(st, 0, h, CFB_HEADER_SIZE));
    TRY(follow_chain(st, get_le32(h + CFB_FIRST_DIRECTORY), &st->directory));
    if (!st->directory.ended || st->directory.length == 0) return failure(290);
    TRY(follow_chain(st, get_le32(st->root + CFB_ENTRY_START), &st->mini_stream));

    TRY(walk(st));
    for (uint32_t visited = visited_count(st); visited % ENTRIES_PER_SECTOR; visited++)
        if (!take(st, CFB_ENTRY_SIZE)) return failure(230);

    const uint8_t* sizes = take(st, 8);
    if (!sizes) return failure(230);
    st->file_size = get_le32(sizes);
    st->trailing = get_le32(sizes + 4);
    if (st->file_size > 0x7FFFFFFFu - CFB_SECTOR_SIZE) return failure(250);

    TRY(fill_free_sectors(st));
    return fill_directory(st);
}

StageFailure copy_out(CompoundRebuild* st) {
    uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(COPY_BUFFER));
    if (!buffer) return failure(337, 0);
    store_seek(st->store, 0, 0);
    StageFailure f = STAGE_OK;
    for (uint32_t done = 0; done < st->file_size;) {
        const uint32_t want = st->file_size - done < COPY_BUFFER ? st->file_size - done : COPY_BUFFER;
        const int32_t got = store_read(st->store, buffer, static_cast<int32_t>(want));
        // A store that ends before the file size would keep this loop waiting for ever.
        if (got <= 0) {
            f = failure(345);
            break;
        }
        st->io->write(st->io->opaque, buffer, static_cast<uint32_t>(got));
        done += static_cast<uint32_t>(got);
    }
    free(buffer);
    return f;
}

} // namespace

StageFailure compound_rebuild_run(const StageIo* io, PagedStore* store, const uint8_t* record, uint32_t record_size) {
    CompoundRebuild* st = static_cast<CompoundRebuild*>(mem_alloc(sizeof(CompoundRebuild)));
    if (!st) return failure(241, 0);
    memset(st, 0, sizeof *st);
    st->io = io;
    st->store = store;
    st->record = record;
    st->size = record_size;
    StageFailure f = rebuild(st);
    if (!f.line) f = copy_out(st);
    // The trailing bytes are read like the sectors, so that a count beyond the input fails
    // instead of waiting.
    for (uint32_t left = st->trailing; !f.line && left;) {
        const uint32_t n = left < CFB_SECTOR_SIZE ? left : CFB_SECTOR_SIZE;
        f = read_input(st, n);
        if (!f.line) io->write(io->opaque, st->sector, n);
        left -= n;
    }
    free(st->mini_stream.sectors);
    free(st->directory.sectors);
    free(st->visited);
    free(st);
    return f;
}

StageFailure compound_rebuild(const StageIo* io, const StageRun* run) {
    // In memory the store needs room for the file the record names (its size is the
    // record's last but one value) and a sector beyond it.
    int32_t capacity = STORE_CAPACITY;
    if (io->scratch_in_memory && run->record_size >= 8) {
        const uint64_t file_size = get_le32(run->record + run->record_size - 8);
        capacity = static_cast<int32_t>(std::min<uint64_t>(file_size + 2 * CFB_SECTOR_SIZE, 0x7FFFFFFF));
        if (capacity < static_cast<int32_t>(STORE_CAPACITY)) capacity = STORE_CAPACITY;
    }
    PagedStore store;
    store_init(&store, capacity);
    const StageFailure f = compound_rebuild_run(io, &store, run->record, run->record_size);
    store_free(&store);
    return f;
}
