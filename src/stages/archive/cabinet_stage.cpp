#include "stages/archive/cabinet_stage.h"

#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/progress.h"
#include "stages/archive/cabinet_library.h"

namespace {

constexpr uint32_t CAB_RECORD_FIXED = 8;

constexpr StageFailure failure(unsigned line, uint32_t code = CODE_BAD_DATA) { return {line, code}; }

// A data block is built in place: header, reserve, then its data ("CK" and deflate
// data for MSZIP, else the raw bytes).
constexpr uint32_t BLOCK_CAPACITY = CFDATA_HEADER + 255 + 2 + MSZIP_OUTPUT_SIZE;

struct HeldBytes {
    uint8_t* data;
    size_t size;
    size_t capacity;
};

struct CabinetRebuild {
    const StageIo* io;
    uint8_t* header;  // the header block, rebuilt in place
    uint8_t* written; // with the stored header first: what went out, to compare at the end
    CabLayout layout;
    int32_t type_override;
    uint32_t trailing_length;
    CabRecord record;
    MszipEncoder* encoder;
    uint8_t block[BLOCK_CAPACITY];
    uint32_t block_uncompressed; // stored folders: raw bytes in the block so far
    uint32_t offset;             // cabinet offset of the next data block
    bool holding;
    HeldBytes held;
    bool held_failed;
};

uint32_t data_at(const CabinetRebuild* st) { return CFDATA_HEADER + st->layout.block_reserve; }

constexpr uint32_t HEADER_FIRST_READ = 0x10000;

bool read_exact(CabinetRebuild* st, uint8_t* dst, uint32_t len) {
    bool end = false;
    return st->io->read(st->io->opaque, dst, len, &end, true) == len;
}

void progress(uint32_t n) {
    if (n) progress_add(n);
}

void emit(CabinetRebuild* st, const uint8_t* bytes, uint32_t n) {
    if (!st->holding) {
        st->io->write(st->io->opaque, bytes, n);
        return;
    }
    HeldBytes* h = &st->held;
    if (h->size + n > h->capacity) {
        size_t cap = h->capacity ? h->capacity : 0x10000;
        while (cap < h->size + n) cap *= 2;
        uint8_t* p = static_cast<uint8_t*>(mem_realloc(h->data, cap));
        if (!p) {
            st->held_failed = true;
            return;
        }
        h->data = p;
        h->capacity = cap;
    }
    memcpy(h->data + h->size, bytes, n);
    h->size += n;
}

uint8_t* folder_entry(CabinetRebuild* st, uint32_t folder) {
    return st->header + st->layout.folders_at + folder * st->layout.folder_entry_size;
}

uint16_t folder_type(CabinetRebuild* st, uint32_t folder) { return get_le16(folder_entry(st, folder) + CFFOLDER_TYPE); }

// Closes the block under construction (nothing when it is empty).
StageFailure flush_data_block(CabinetRebuild* st, uint32_t folder) {
    uint8_t* data = st->block + data_at(st);
    uint32_t uncompressed, compressed;
    if (folder_type(st, folder) == CAB_TYPE_MSZIP) {
        uncompressed = st->encoder->waiting;
        if (uncompressed == 0) return STAGE_OK;
        data[0] = 'C';
        data[1] = 'K';
        const uint32_t n = mszip_encode_block(st->encoder, data + 2, MSZIP_OUTPUT_SIZE);
        if (n == 0) return failure(394);
        compressed = n + 2;
    } else {
        uncompressed = compressed = st->block_uncompressed;
        if (uncompressed == 0) return STAGE_OK;
    }
    uint8_t counts[4];
    put_le16(counts, static_cast<uint16_t>(compressed));
    put_le16(counts + 2, static_cast<uint16_t>(uncompressed));
    put_le32(st->block + CFDATA_CHECKSUM, cab_checksum(counts, 4, cab_checksum(data, compressed, 0)));
    memcpy(st->block + CFDATA_COMPRESSED, counts, 4);
    // The reserve's bytes are not in the package; cabinet tools leave them zero.
    memset(st->block + CFDATA_HEADER, 0, st->layout.block_reserve);
    const uint32_t total = data_at(st) + compressed;
    emit(st, st->block, total);
    st->offset += total;
    uint8_t* entry = folder_entry(st, folder);
    put_le16(entry + CFFOLDER_BLOCK_COUNT, static_cast<uint16_t>(get_le16(entry + CFFOLDER_BLOCK_COUNT) + 1));
    st->block_uncompressed = 0;
    return STAGE_OK;
}

// Takes up to n bytes of one file's content into the folder's blocks; *taken is the
// count.  With an inner stage's output the content runs to that output's end.
StageFailure feed_file_data(CabinetRebuild* st, uint32_t n, uint32_t folder, uint32_t* taken) {
    const bool mszip = folder_type(st, folder) == CAB_TYPE_MSZIP;
    uint32_t total = 0;
    bool short_read = false;
    while (n > 0 && !short_read) {
        uint8_t* dst;
        uint32_t room;
        if (mszip) {
            dst = mszip_input_at(st->encoder);
            room = mszip_room(st->encoder);
        } else {
            dst = st->block + data_at(st) + st->block_uncompressed;
            room = CAB_BLOCK_SIZE - st->block_uncompressed;
        }
        const uint32_t len = n < room ? n : room;
        bool end = false;
        const uint32_t got = st->io->read(st->io->opaque, dst, len, &end, true);
        if (got < len && !end) return failure(393);
        if (mszip)
            st->encoder->waiting += got;
        else
            st->block_uncompressed += got;
        n -= got;
        total += got;
        progress(got);
        if (got == len) {
            if (st->io->chained && st->io->chained(st->io->opaque))
                n = 0xFFFFFFFF;
            else if (n > 0xFFFF0000u)
                n = 0;
        } else {
            short_read = true;
        }
        const bool full = mszip ? st->encoder->waiting == CAB_BLOCK_SIZE : st->block_uncompressed == CAB_BLOCK_SIZE;
        if (full) {
            StageFailure f = flush_data_block(st, folder);
            if (f.line) return f;
        }
    }
    *taken = total;
    return STAGE_OK;
}

void zero_package_fields(uint8_t* header) {
    put_le32(header + CFH_RESERVED1, 0);
    put_le32(header + CFH_RESERVED2, 0);
    put_le32(header + CFH_RESERVED3, 0);
}

StageFailure rebuild_own(CabinetRebuild* st) {
    const CabLayout& lay = st->layout;
    const uint32_t length = lay.length;
    st->holding = st->type_override != CAB_NO_OVERRIDE;
    if (!st->holding) {
        st->written = static_cast<uint8_t*>(mem_alloc(length));
        if (!st->written) return failure(389, 0);
        memcpy(st->written, st->header, length);
        zero_package_fields(st->written);
        st->io->write(st->io->opaque, st->written, length);
    }
    progress(length);

    // An override becomes the type of every folder the files enter.
    const uint16_t override_type = static_cast<uint16_t>(st->type_override);
    bool any_mszip = st->holding && override_type == CAB_TYPE_MSZIP;
    for (uint32_t i = 0; i < lay.folder_count && !st->holding; i++)
        if (folder_type(st, i) == CAB_TYPE_MSZIP) any_mszip = true;
    // Every MSZIP folder shares the cabinet's one encoder, whichever folder comes first.
    if (any_mszip) {
        st->encoder = static_cast<MszipEncoder*>(mem_alloc(sizeof(MszipEncoder)));
        if (!st->encoder) return failure(2380, 0);
        mszip_init(st->encoder, st->record.fixups, st->record.fixup_count);
    }

    uint32_t current = 0;
    uint32_t in_folder = 0;
    st->offset = length; // a cabinet without folders is its header block
    if (lay.folder_count > 0) {
        uint8_t* first = folder_entry(st, 0);
        if (st->holding) put_le16(first + CFFOLDER_TYPE, override_type);
        st->offset = get_le32(first + CFFOLDER_FIRST_BLOCK);
        put_le16(first + CFFOLDER_BLOCK_COUNT, 0);
    }
    for (uint32_t i = 0; i < lay.file_count; i++) {
        uint8_t* file = st->header + lay.file_at[i];
        const uint32_t folder = cab_file_folder(get_le16(file + CFFILE_FOLDER), lay.folder_count);
        // Checked again: a file entry may lie over folder entries or over the fields this
        // loop writes, so its folder index can have changed since the layout was read.
        if (folder >= lay.folder_count) return failure(392);
        if (folder != current) {
            StageFailure f = flush_data_block(st, current);
            if (f.line) return f;
            if (st->encoder) mszip_start_folder(st->encoder);
            uint8_t* entry = folder_entry(st, folder);
            put_le32(entry + CFFOLDER_FIRST_BLOCK, st->offset);
            if (st->holding) put_le16(entry + CFFOLDER_TYPE, override_type);
            put_le16(entry + CFFOLDER_BLOCK_COUNT, 0);
            in_folder = 0;
            current = folder;
        }
        uint32_t n = 0;
        StageFailure f = feed_file_data(st, get_le32(file + CFFILE_SIZE), folder, &n);
        if (f.line) return f;
        put_le32(file + CFFILE_FOLDER_OFFSET, in_folder);
        put_le32(file + CFFILE_SIZE, n);
        in_folder += n;
    }
    if (lay.folder_count > 0) {
        StageFailure f = flush_data_block(st, current);
        if (f.line) return f;
    }
    put_le32(st->header + CFH_CABINET_SIZE, st->offset);
    zero_package_fields(st->header);

    if (!st->holding) {
        // The stored header went out first; a rebuild that does not give it back exactly
        // would leave a cabinet whose header does not fit its blocks.
        if (memcmp(st->written, st->header, length) != 0) return failure(395);
        return STAGE_OK;
    }
    if (st->held_failed) return failure(302, 0);
    st->io->write(st->io->opaque, st->header, length);
    if (st->held.size)
        st->io->write(st->io->opaque, st->held.data, static_cast<uint32_t>(st->held.size));
    return STAGE_OK;
}

StageFailure run(CabinetRebuild* st) {
    uint8_t instance_bytes[2];
    if (!read_exact(st, instance_bytes, 2)) return failure(393);
    const uint32_t instance = get_le16(instance_bytes);
    const uint8_t* rec = nullptr;
    uint32_t rec_size = 0;
    if (!st->io->find_record || !st->io->find_record(st->io->record_opaque, instance, &rec, &rec_size))
        return failure(2582);
    if (!parse_cab_record(rec, rec_size, &st->record)) return failure(2583);
    st->type_override = st->record.type_override;

    uint8_t fixed[CAB_HEADER_FIXED];
    if (!read_exact(st, fixed, CAB_HEADER_FIXED)) return failure(393);
    const uint32_t length = get_le32(fixed + CFH_RESERVED2);
    // A shorter length would wrap the count of bytes still to read.
    if (length < CAB_HEADER_FIXED) return failure(390);
    // The header block is read in steps that double the buffer, so a length a damaged
    // header states far beyond the input costs no more memory than the input holds.
    uint32_t capacity = length < HEADER_FIRST_READ ? length : HEADER_FIRST_READ;
    st->header = static_cast<uint8_t*>(mem_alloc(capacity));
    if (!st->header) return failure(389, 0);
    memcpy(st->header, fixed, CAB_HEADER_FIXED);
    for (uint32_t have = CAB_HEADER_FIXED; have < length; have = capacity) {
        if (have == capacity) {
            const uint64_t grown = 2ull * capacity < length ? 2ull * capacity : length;
            auto* p = static_cast<uint8_t*>(mem_realloc(st->header, static_cast<size_t>(grown)));
            if (!p) return failure(389, 0);
            st->header = p;
            capacity = static_cast<uint32_t>(grown);
        }
        if (!read_exact(st, st->header + have, capacity - have)) return failure(393);
    }
    st->header[CFH_SIGNATURE] = 'M';
    st->trailing_length = get_le32(st->header + CFH_RESERVED3);

    StageFailure f = parse_cab_layout(st->header, length, &st->layout);
    if (f.line) return f;

    if ((st->type_override & CAB_TYPE_MASK) == CAB_TYPE_LZX) {
        if (st->layout.folder_count > 0)
            put_le16(folder_entry(st, 0) + CFFOLDER_TYPE, static_cast<uint16_t>(st->type_override));
        st->type_override = CAB_NO_OVERRIDE;
    }
    const bool lzx = st->type_override == CAB_NO_OVERRIDE && st->layout.folder_count > 0 &&
                     (folder_type(st, 0) & CAB_TYPE_MASK) == CAB_TYPE_LZX;
    f = lzx ? rebuild_fci(st->io, st->header, &st->layout) : rebuild_own(st);
    if (f.line) return f;

    // The trailing bytes belong to this stage's input whatever the folders were: left
    // unread they would become the start of whatever follows.
    if (st->trailing_length > 0 && st->io->copy(st->io->opaque, st->trailing_length) != st->trailing_length)
        return failure(393);
    return STAGE_OK;
}

} // namespace

uint32_t cab_checksum(const uint8_t* b, uint32_t n, uint32_t seed) {
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) seed ^= get_le32(b + i);
    switch (n - i) {
    case 3: seed ^= static_cast<uint32_t>(b[i]) << 16 | static_cast<uint32_t>(b[i + 1]) << 8 | b[i + 2]; break;
    case 2: seed ^= static_cast<uint32_t>(b[i]) << 8 | b[i + 1]; break;
    case 1: seed ^= b[i]; break;
    default: break;
    }
    return seed;
}

bool parse_cab_record(const uint8_t* data, uint32_t size, CabRecord* out) {
    if (!data || size < CAB_RECORD_FIXED) return false;
    const uint32_t count = get_le32(data + 4);
    if (count > CAB_MAX_FIXUPS || size - CAB_RECORD_FIXED < 2 * count) return false;
    out->type_override = static_cast<int32_t>(get_le32(data));
    out->fixup_count = count;
    for (uint32_t i = 0; i < count; i++) out->fixups[i] = get_le16(data + CAB_RECORD_FIXED + 2 * i);
    return true;
}

uint32_t cab_record_size(uint32_t fixup_count) { return CAB_RECORD_FIXED + 2 * fixup_count; }

void put_cab_record(int32_t type_override, const uint16_t* fixups, uint32_t count, uint8_t* out) {
    put_le32(out, static_cast<uint32_t>(type_override));
    put_le32(out + 4, count);
    for (uint32_t i = 0; i < count; i++) put_le16(out + CAB_RECORD_FIXED + 2 * i, fixups[i]);
}

uint32_t cab_file_folder(uint16_t index, uint16_t folder_count) {
    if (index == CAB_FOLDER_CONTINUED_FROM_PREV) return 0;
    if (index == CAB_FOLDER_CONTINUED_TO_NEXT || index == CAB_FOLDER_CONTINUED_BOTH)
        return folder_count ? folder_count - 1u : 0xFFFFFFFFu;
    return index;
}

StageFailure parse_cab_layout(const uint8_t* h, uint32_t length, CabLayout* lay) {
    *lay = {};
    if (length < CAB_HEADER_FIXED) return failure(390);
    lay->length = length;
    lay->flags = get_le16(h + CFH_FLAGS);
    lay->folder_count = get_le16(h + CFH_FOLDER_COUNT);
    lay->file_count = get_le16(h + CFH_FILE_COUNT);
    uint64_t at = CAB_HEADER_FIXED;
    uint32_t folder_reserve = 0;
    if (lay->flags & CAB_FLAG_RESERVE) {
        if (length < CFH_RESERVE_FIXED) return failure(391);
        folder_reserve = h[CFH_FOLDER_RESERVE];
        lay->block_reserve = h[CFH_BLOCK_RESERVE];
        at = CFH_RESERVE_FIXED + static_cast<uint64_t>(get_le16(h + CFH_HEADER_RESERVE));
    }
    const int names = ((lay->flags & CAB_FLAG_PREV) ? 2 : 0) + ((lay->flags & CAB_FLAG_NEXT) ? 2 : 0);
    for (int s = 0; s < names; s++) {
        while (at < length && h[at] != 0) at++;
        if (at >= length) return failure(391);
        at++;
    }
    lay->folder_entry_size = CFFOLDER_SIZE + folder_reserve;
    if (at + static_cast<uint64_t>(lay->folder_count) * lay->folder_entry_size > length) return failure(391);
    lay->folders_at = static_cast<uint32_t>(at);

    if (lay->file_count) {
        lay->file_at = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * lay->file_count));
        if (!lay->file_at) return failure(302, 0);
    }
    uint64_t f = get_le32(h + CFH_FILES_OFFSET);
    for (uint32_t i = 0; i < lay->file_count; i++) {
        if (f + CFFILE_NAME >= length) return failure(391);
        lay->file_at[i] = static_cast<uint32_t>(f);
        const uint32_t folder = cab_file_folder(get_le16(h + f + CFFILE_FOLDER), lay->folder_count);
        if (folder >= lay->folder_count) return failure(392);
        f += CFFILE_NAME;
        while (f < length && h[f] != 0) f++;
        if (f >= length) return failure(391);
        f++;
    }
    return STAGE_OK;
}

void free_cab_layout(CabLayout* lay) {
    free(lay->file_at);
    lay->file_at = nullptr;
}

StageFailure cabinet_rebuild(const StageIo* io, const StageRun*) {
    CabinetRebuild* st = static_cast<CabinetRebuild*>(mem_alloc(sizeof(CabinetRebuild)));
    if (!st) return failure(302, 0);
    memset(st, 0, sizeof *st);
    st->io = io;
    st->type_override = CAB_NO_OVERRIDE;
    const StageFailure f = run(st);
    free(st->encoder);
    free(st->header);
    free(st->written);
    free(st->held.data);
    free_cab_layout(&st->layout);
    free(st);
    return f;
}
