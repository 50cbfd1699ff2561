#include "stages/deflate/zip_stage.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/format.h"
#include "stages/deflate/tuned_deflate.h"

namespace {

constexpr StageFailure failure(unsigned line, uint32_t code = CODE_BAD_DATA) { return {line, code}; }

uint32_t crc_of(uint32_t crc, const uint8_t* p, uint32_t n) {
    return n ? static_cast<uint32_t>(crc32(crc, p, n)) : crc;
}

void set_member_record(ZipRebuild* st, uint32_t crc, uint32_t compressed, uint32_t uncompressed) {
    put_le32(st->member, ZIP_DESCRIPTOR_SIGNATURE);
    put_le32(st->member + 4, crc);
    put_le32(st->member + 8, compressed);
    put_le32(st->member + 12, uncompressed);
}

bool next_descriptor(ZipRebuild* st) {
    const uint8_t* p = record_source_take(&st->source, STREAM_DESCRIPTOR_SIZE);
    if (!p) return false;
    parse_stream_descriptor(p, &st->descriptor);
    return true;
}

// Moves len bytes of a stored member to the output like channel_copy_buffered (on an
// inner stage's output: up to its end), through the input window, and takes their CRC-32
// on the way: the central directory must carry the CRC of the bytes the member holds.
uint32_t copy_member(ZipRebuild* st, const StageIo* io, uint32_t len, uint32_t* crc) {
    bool end = false;
    uint32_t total = 0;
    *crc = 0;
    for (;;) {
        const uint32_t step = len < ZIP_WINDOW_SIZE ? len : ZIP_WINDOW_SIZE;
        const uint32_t want = io->chained(io->opaque) ? ZIP_WINDOW_SIZE : step;
        const uint32_t got = io->read(io->opaque, st->in_buf, want, &end, true);
        *crc = crc_of(*crc, st->in_buf, got);
        io->write(io->opaque, st->in_buf, got);
        total += got;
        len -= step;
        if ((!io->chained(io->opaque) && len == 0) || end) break;
    }
    return total;
}

StageFailure run_stream_list(ZipRebuild* st, const StageIo* io) {
    for (;;) {
        if (!next_descriptor(st)) return failure(330);
        const StreamDescriptor d = st->descriptor;
        if (static_cast<uint32_t>(d.compressed_len) == ZIP_TERMINATOR && d.prefix_len == ZIP_TERMINATOR) break;
        io->copy(io->opaque, d.prefix_len);
        if (d.compressed_len > 0) {
            StageFailure f = deflate_member(st, io, &d);
            if (f.line) return f;
        } else {
            io->copy_buffered(io->opaque, d.data_len);
        }
        if (d.suffix_len > 0) io->copy(io->opaque, d.suffix_len);
    }
    // A copy that meets the empty block ending an inner stage's output moves nothing; the
    // tail then follows in the stage's own input.
    const uint32_t tail = st->descriptor.suffix_len;
    if (io->copy(io->opaque, tail) == 0) io->copy(io->opaque, tail);
    return STAGE_OK;
}

// Gives every member's central-directory entry its CRC, sizes and local-header offset,
// and the end record the directory's offset.  The entries' starts are collected in one
// walk into the header buffer (free by now; 65535 offsets fit), so that large archives
// cost one pass instead of one walk per member.
StageFailure patch_directory(ZipRebuild* st, uint32_t len) {
    uint8_t* dir = st->out_buf;
    uint8_t* starts = st->header;
    const uint32_t count = st->member_count;
    uint64_t pos = 0;
    for (uint32_t j = 0; j < count; j++) {
        if (pos + ZIP_CENTRAL_ENTRY_FIXED > len) return failure(405);
        put_le32(starts + 4 * j, static_cast<uint32_t>(pos));
        const uint8_t* e = dir + pos;
        pos += ZIP_CENTRAL_ENTRY_FIXED + get_le16(e + ZIP_CENTRAL_NAME_LENGTH) + get_le16(e + ZIP_CENTRAL_EXTRA_LENGTH) +
               get_le16(e + ZIP_CENTRAL_COMMENT_LENGTH);
    }
    if (pos + ZIP_END_RECORD_FIXED > len || get_le32(dir + pos) != ZIP_END_SIGNATURE) return failure(414);
    if (st->members.count < count || st->header_offsets.count < count) return failure(407);
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t j = st->directory_index[i];
        if (j >= count) return failure(407);
        uint8_t* e = dir + get_le32(starts + 4 * j);
        const uint8_t* rec = byte_pool_item(&st->members, i);
        memcpy(e + ZIP_CENTRAL_CRC, rec + 4, 12); // CRC, compressed and uncompressed size
        put_le32(e + ZIP_CENTRAL_LOCAL_OFFSET, st->header_offsets.items[i]);
    }
    put_le32(dir + pos + ZIP_END_DIRECTORY_OFFSET, st->out_offset);
    return STAGE_OK;
}

StageFailure run_zip(ZipRebuild* st, const StageIo* io) {
    uint8_t count[2] = {0, 0};
    record_source_read(&st->source, count, 2);
    st->member_count = get_le16(count);
    st->directory_index = static_cast<uint16_t*>(mem_alloc(2u * st->member_count));
    if (!st->directory_index) return failure(431, 0);
    // A record that ends early leaves the rest of the index 0; its descriptors are
    // missing then too, which fails below.
    memset(st->directory_index, 0, 2u * st->member_count);
    for (uint32_t i = 0; i < st->member_count; i++) {
        uint8_t v[2] = {0, 0};
        record_source_read(&st->source, v, 2);
        st->directory_index[i] = get_le16(v);
    }
    st->out_offset = 0;
    for (;;) {
        if (!next_descriptor(st)) return failure(330);
        const StreamDescriptor d = st->descriptor;
        if (d.data_len == ZIP_TERMINATOR || d.prefix_len == ZIP_TERMINATOR) break;
        grow_values_push(&st->header_offsets, st->out_offset);
        set_member_record(st, 0, 0, 0);
        if (d.prefix_len > ZIP_HEADER_BUFFER) return failure(460);
        if (io->read(io->opaque, st->header, d.prefix_len, nullptr, false) < d.prefix_len) return failure(379);
        if (d.prefix_len < 4 || get_le32(st->header) != ZIP_LOCAL_SIGNATURE) return failure(457);
        st->out_offset += d.prefix_len;
        if (d.compressed_len > 0) {
            // The header buffer is far longer than the fixed header, so a short header
            // only gets bytes beyond its end set, which are not written.
            put_le16(st->header + ZIP_LOCAL_FLAGS, static_cast<uint16_t>(get_le16(st->header + ZIP_LOCAL_FLAGS) | 8));
            memset(st->header + ZIP_LOCAL_CRC, 0, 12);
            io->write(io->opaque, st->header, d.prefix_len);
            StageFailure f = deflate_member(st, io, &d);
            if (f.line) return f;
            st->out_offset += MEMBER_RECORD_SIZE;
            io->write(io->opaque, st->member, MEMBER_RECORD_SIZE);
        } else if (d.compressed_len < 0 && d.data_len != 0) {
            io->write(io->opaque, st->header, d.prefix_len);
            uint32_t crc = 0;
            const uint32_t copied = copy_member(st, io, d.data_len, &crc);
            st->out_offset += copied;
            set_member_record(st, crc, copied, copied);
        } else {
            io->write(io->opaque, st->header, d.prefix_len);
        }
        byte_pool_add(&st->members, st->member, MEMBER_RECORD_SIZE);
    }
    // The directory's buffer grows as its bytes arrive, not to the length the record
    // states: a damaged length costs no more memory than the input holds.
    const uint32_t len = st->descriptor.suffix_len;
    const GrownRead got = read_grown(io, &st->out_buf, &st->out_capacity, len);
    if (got == GrownRead::no_memory) return failure(378, 0);
    if (got == GrownRead::short_input) return failure(379);
    StageFailure f = patch_directory(st, len);
    if (f.line) return f;
    io->write(io->opaque, st->out_buf, len);
    return STAGE_OK;
}

} // namespace

void parse_stream_descriptor(const uint8_t* p, StreamDescriptor* d) {
    d->prefix_len = get_le32(p);
    d->data_len = get_le32(p + 4);
    d->compressed_len = static_cast<int32_t>(get_le32(p + 8));
    d->suffix_len = get_le32(p + 12);
    d->flags = p[16];
    d->end_match_distance = get_le32(p + 20);
}

void put_stream_descriptor(const StreamDescriptor* d, uint8_t* out) {
    put_le32(out, d->prefix_len);
    put_le32(out + 4, d->data_len);
    put_le32(out + 8, static_cast<uint32_t>(d->compressed_len));
    put_le32(out + 12, d->suffix_len);
    out[16] = d->flags;
    out[17] = out[18] = out[19] = 0;
    put_le32(out + 20, d->end_match_distance);
}

void byte_pool_add(BytePool* pool, const void* item, uint32_t len) {
    grow_values_push(&pool->offsets, pool->used);
    const uint64_t needed = static_cast<uint64_t>(pool->used) + len;
    if (needed > pool->capacity) {
        uint64_t capacity = pool->capacity ? 2ull * pool->capacity : 5 * needed;
        if (capacity < needed) capacity = needed;
        if (capacity > UINT32_MAX) capacity = needed;
        uint8_t* block = needed > UINT32_MAX ? nullptr
                                             : static_cast<uint8_t*>(mem_realloc(pool->block, capacity));
        if (!block) fatal_error(10, 783, nullptr, 0);
        pool->block = block;
        pool->capacity = static_cast<uint32_t>(capacity);
    }
    if (len) memcpy(pool->block + pool->used, item, len);
    pool->used = static_cast<uint32_t>(needed);
    pool->count++;
}

const uint8_t* byte_pool_item(const BytePool* pool, uint32_t i) { return pool->block + pool->offsets.items[i]; }

void byte_pool_free(BytePool* pool) {
    free(pool->block);
    grow_values_clear(&pool->offsets);
    pool->block = nullptr;
    pool->used = pool->count = pool->capacity = 0;
}

StageFailure zip_rebuild_alloc(ZipRebuild* st) {
    st->in_buf = static_cast<uint8_t*>(mem_alloc(ZIP_WINDOW_SIZE));
    if (!st->in_buf) return failure(522, 0);
    st->out_buf = static_cast<uint8_t*>(mem_alloc(ZIP_WINDOW_SIZE));
    if (!st->out_buf) return failure(523, 0);
    st->out_capacity = ZIP_WINDOW_SIZE;
    st->header = static_cast<uint8_t*>(mem_alloc(ZIP_HEADER_BUFFER));
    if (!st->header) return failure(524, 0);
    return STAGE_OK;
}

StageFailure zip_rebuild_run(ZipRebuild* st, const StageIo* io) {
    st->mode = 0;
    record_source_read(&st->source, &st->mode, 1);
    return st->mode != 0 ? run_stream_list(st, io) : run_zip(st, io);
}

void zip_rebuild_free(ZipRebuild* st) {
    free(st->in_buf);
    free(st->out_buf);
    free(st->header);
    free(st->directory_index);
    st->in_buf = st->out_buf = st->header = nullptr;
    st->directory_index = nullptr;
    st->out_capacity = 0;
    grow_values_clear(&st->header_offsets);
    byte_pool_free(&st->members);
}

StageFailure deflate_member(ZipRebuild* st, const StageIo* io, const StreamDescriptor* d) {
    uint32_t step = d->data_len < ZIP_WINDOW_SIZE ? d->data_len : ZIP_WINDOW_SIZE;
    bool end = false;
    uint32_t got = io->read(io->opaque, st->in_buf, step, &end, true);
    uint32_t remaining = d->data_len - step;
    uint32_t crc = crc_of(0, st->in_buf, got);
    // On an inner stage's output data_len only bounds the first read; the member then
    // runs to the end of that output.
    const bool chained = io->chained(io->opaque) || end;
    bool finish = (step == d->data_len && !chained) || end;

    TunedStream strm;
    if (tuned_deflate_init(&strm, descriptor_level(d->flags), 8, -15, descriptor_mem_level(d->flags),
                           kTunedDefaultStrategy, descriptor_truncate(d->flags), d->end_match_distance) != kTunedOk)
        return failure(175);
    strm.next_out = st->out_buf;
    strm.avail_out = ZIP_WINDOW_SIZE;
    strm.next_in = st->in_buf;
    strm.avail_in = got;
    for (;;) {
        const int r = tuned_deflate(&strm, finish ? kTunedFinish : kTunedNoFlush, 3);
        if (r == kTunedStreamEnd) break;
        if (r != kTunedOk && r != kTunedBufError) {
            tuned_deflate_end(&strm);
            return failure(287);
        }
        if (r == kTunedBufError || strm.avail_out == 0) {
            io->write(io->opaque, st->out_buf, ZIP_WINDOW_SIZE - strm.avail_out);
            strm.next_out = st->out_buf;
            strm.avail_out = ZIP_WINDOW_SIZE;
        }
        if (strm.avail_in > 0) continue;
        // No progress without input either: refill rather than ask the encoder again
        // with nothing new, which would give -5 for ever.
        if (!chained) {
            step = remaining < ZIP_WINDOW_SIZE ? remaining : ZIP_WINDOW_SIZE;
            remaining -= step;
            got = io->read(io->opaque, st->in_buf, step, &end, true);
            crc = crc_of(crc, st->in_buf, got);
            finish = remaining == 0;
        } else if (!end) {
            got = io->read(io->opaque, st->in_buf, ZIP_WINDOW_SIZE, &end, true);
            crc = crc_of(crc, st->in_buf, got);
            finish = end;
        } else {
            got = 0;
        }
        strm.next_in = st->in_buf;
        strm.avail_in = got;
    }
    io->write(io->opaque, st->out_buf, ZIP_WINDOW_SIZE - strm.avail_out);
    const uint64_t total_out = strm.total_out;
    const uint64_t total_in = strm.total_in;
    tuned_deflate_end(&strm);
    if (st->mode != 0 && (total_out != static_cast<uint64_t>(d->compressed_len) || total_in != d->data_len))
        return failure(298);
    st->out_offset += static_cast<uint32_t>(total_out);
    set_member_record(st, crc, static_cast<uint32_t>(total_out), static_cast<uint32_t>(total_in));
    return STAGE_OK;
}

StageFailure zip_rebuild(const StageIo* io, const StageRun* run) {
    ZipRebuild* st = static_cast<ZipRebuild*>(mem_alloc(sizeof(ZipRebuild)));
    if (!st) return failure(512, 0);
    *st = ZipRebuild{};
    st->instance = run->instance;
    // The source reads the record in place: the stage thread keeps it in the directory
    // until the rebuild has returned, and the builder's copy outlives its trial.
    st->source.data = st->source.pos = const_cast<uint8_t*>(run->record);
    st->source.size = run->record ? run->record_size : 0;
    StageFailure f = zip_rebuild_alloc(st);
    if (!f.line) f = zip_rebuild_run(st, io);
    zip_rebuild_free(st);
    free(st);
    return f;
}
