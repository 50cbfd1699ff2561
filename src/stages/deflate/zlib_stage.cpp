#include "stages/deflate/zlib_stage.h"

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/format.h"
#include "stages/core/worker_pool.h"
#include "stages/deflate/tuned_deflate.h"

namespace {

constexpr uint32_t ADLER_SIZE = 4;

constexpr StageFailure failure(unsigned line, uint32_t code) { return {line, code}; }

// Moves the last bytes of the stream into the shape the original writer gave them: the
// encoder's output ends with the Adler-32 trailer at t; the ten bytes before the patched
// trailer position are replaced and the trailer moves tail_cut bytes towards the start (a
// negative cut lengthens the stream).  The trailer is taken first: with a cut between -13
// and -1 the new tail bytes would overwrite it before it moves.  A cut below -14 leaves a
// gap between the encoder's output and the new tail bytes; it is zeros, never whatever
// the buffer held.
StageFailure apply_tail_patch(const ZlibEntry* e, uint8_t* out, uint32_t capacity, uint32_t* len) {
    const int64_t t = static_cast<int64_t>(*len) - ADLER_SIZE;
    const int64_t trailer_to = t - e->tail_cut;
    if (t < 0 || trailer_to - static_cast<int64_t>(ZLIB_TAIL_BYTES) < 0 ||
        trailer_to + ADLER_SIZE > static_cast<int64_t>(capacity))
        return failure(195, CODE_BAD_DATA);
    uint8_t trailer[ADLER_SIZE];
    memcpy(trailer, out + t, ADLER_SIZE);
    if (trailer_to + ADLER_SIZE > *len) memset(out + *len, 0, static_cast<size_t>(trailer_to + ADLER_SIZE - *len));
    memcpy(out + trailer_to - ZLIB_TAIL_BYTES, e->tail_bytes, ZLIB_TAIL_BYTES);
    memcpy(out + trailer_to, trailer, ADLER_SIZE);
    *len = static_cast<uint32_t>(trailer_to + ADLER_SIZE);
    return STAGE_OK;
}

} // namespace

bool next_zlib_entry(const uint8_t* record, uint32_t size, uint32_t* position, ZlibEntry* entry) {
    const uint32_t pos = *position;
    if (pos > size || size - pos < ZLIB_ENTRY_SIZE) return false;
    const uint8_t* p = record + pos;
    ZlibEntry e = {};
    e.prefix_len = get_le32(p);
    e.data_len = get_le32(p + 4);
    e.min_match = get_le32(p + 8);
    e.feed_step = get_le32(p + 12);
    e.params = get_le16(p + 16);
    e.has_tail_patch = p[18] == 1;
    uint32_t n = ZLIB_ENTRY_SIZE;
    if (e.has_tail_patch) {
        if (size - pos < ZLIB_PATCHED_ENTRY_SIZE) return false;
        e.tail_cut = static_cast<int8_t>(p[19]);
        memcpy(e.tail_bytes, p + 20, ZLIB_TAIL_BYTES);
        n = ZLIB_PATCHED_ENTRY_SIZE;
    }
    *entry = e;
    *position = pos + n;
    return true;
}

uint32_t put_zlib_entry(const ZlibEntry* e, uint8_t* out) {
    put_le32(out, e->prefix_len);
    put_le32(out + 4, e->data_len);
    put_le32(out + 8, e->min_match);
    put_le32(out + 12, e->feed_step);
    put_le16(out + 16, e->params);
    out[18] = e->has_tail_patch ? 1 : 0;
    if (!e->has_tail_patch) return ZLIB_ENTRY_SIZE;
    out[19] = static_cast<uint8_t>(e->tail_cut);
    memcpy(out + 20, e->tail_bytes, ZLIB_TAIL_BYTES);
    return ZLIB_PATCHED_ENTRY_SIZE;
}

StageFailure zlib_entry_encode(const ZlibEntry* e, const uint8_t* data, uint8_t* out, uint32_t* out_len) {
    const uint32_t capacity = e->data_len + ZLIB_OUTPUT_SLACK;
    const uint16_t p = e->params;
    const uint32_t min_match = e->min_match ? e->min_match : 3;
    const int flush = zlib_params_flush(p);

    TunedStream strm;
    if (tuned_deflate_init(&strm, zlib_params_level(p), 8, zlib_params_window_bits(p), zlib_params_mem_level(p),
                           kTunedDefaultStrategy, zlib_params_truncate(p), 0) != kTunedOk)
        return failure(150, CODE_BAD_DATA);
    strm.next_out = out;
    strm.avail_out = capacity;

    int results = 0;
    uint32_t done = 0;
    uint32_t step = e->data_len;
    if (e->feed_step != 0) {
        step = e->feed_step < e->data_len ? e->feed_step : e->data_len;
        while (done + step < e->data_len) {
            strm.next_in = data + done;
            strm.avail_in = step;
            results |= tuned_deflate(&strm, flush, min_match);
            done += step;
            step = e->data_len - done <= e->feed_step ? e->data_len - done : e->feed_step;
        }
    }
    strm.next_in = data + done;
    strm.avail_in = step;
    results |= tuned_deflate(&strm, flush, min_match);
    const int last = tuned_deflate(&strm, kTunedFinish, min_match);
    results |= last;
    *out_len = static_cast<uint32_t>(strm.total_out);
    tuned_deflate_end(&strm);
    // A finish that ran out of output space returns 0 with the stream cut short; that is
    // the same failure as a call that found no space left.
    if ((results != kTunedOk && results != kTunedStreamEnd) || last != kTunedStreamEnd)
        return failure(181, CODE_BAD_DATA);
    if (e->has_tail_patch) return apply_tail_patch(e, out, capacity, out_len);
    return STAGE_OK;
}

namespace {

// One stream of the record: the prefix before it (read, not yet written), its data and
// the space its encoder writes to.
struct ZlibJob {
    PoolTask task; // first: the pool hands the task back
    ZlibEntry entry;
    uint8_t* prefix;
    uint32_t prefix_len;
    uint8_t* data;
    uint8_t* out;
    uint32_t out_len;
    StageFailure failure;
};

ZlibJob* job_of(PoolTask* t) { return reinterpret_cast<ZlibJob*>(t); }

void encode_job(PoolTask* t) {
    ZlibJob* j = job_of(t);
    j->failure = zlib_entry_encode(&j->entry, j->data, j->out, &j->out_len);
}

void free_job(PoolTask* t) { free(t); }

// One entry as the stage has always done it: prefix copied, data read, stream written.
StageFailure rebuild_entry(const StageIo* io, const ZlibEntry& e) {
    if (e.prefix_len > 0) io->copy(io->opaque, e.prefix_len);
    // The buffer grows as the data arrives: a damaged entry's length cannot reserve
    // gigabytes, nor have the builder's trial compress what lies past its input.
    uint32_t capacity = e.data_len < CHANNEL_BLOCK_SIZE ? e.data_len : CHANNEL_BLOCK_SIZE;
    uint8_t* data = static_cast<uint8_t*>(mem_alloc(capacity));
    if (!data) return failure(131, 0);
    const GrownRead got = read_grown(io, &data, &capacity, e.data_len);
    if (got != GrownRead::ok) {
        free(data);
        return got == GrownRead::no_memory ? failure(131, 0) : failure(133, CODE_BAD_DATA);
    }

    // Without this check a data length near 4 GiB would wrap the output size around.
    uint8_t* out = e.data_len <= UINT32_MAX - ZLIB_OUTPUT_SLACK
                       ? static_cast<uint8_t*>(mem_alloc(e.data_len + ZLIB_OUTPUT_SLACK))
                       : nullptr;
    if (!out) {
        free(data); // leaves the last error of the failed allocation alone
        return failure(138, 0);
    }

    uint32_t len = 0;
    StageFailure f = zlib_entry_encode(&e, data, out, &len);
    if (!f.line) io->write(io->opaque, out, len);
    free(data);
    free(out);
    return f;
}

// Writes the oldest stream given out (its prefix, then the stream unless it failed).
StageFailure write_oldest(OrderedWork* w, const StageIo* io) {
    ZlibJob* j = job_of(ordered_work_take(w));
    const StageFailure f = j->failure;
    if (j->prefix_len) io->write(io->opaque, j->prefix, j->prefix_len);
    if (!f.line) io->write(io->opaque, j->out, j->out_len);
    free_job(&j->task);
    return f;
}

StageFailure write_all(OrderedWork* w, const StageIo* io) {
    while (w->count) {
        const StageFailure f = write_oldest(w, io);
        if (f.line) return f;
    }
    return STAGE_OK;
}

// A job for e with its buffers in one block (prefix, data, output space), or null when
// memory is short: the entry is then done as it always was, where a failed allocation
// has its own site.
ZlibJob* new_job(const ZlibEntry& e, uint64_t bytes) {
    ZlibJob* j = static_cast<ZlibJob*>(mem_alloc(static_cast<size_t>(sizeof(ZlibJob) + bytes)));
    if (!j) return nullptr;
    *j = ZlibJob{};
    j->task.run = encode_job;
    j->entry = e;
    j->prefix = reinterpret_cast<uint8_t*>(j + 1);
    j->data = j->prefix + (bytes - 2ull * e.data_len - ZLIB_OUTPUT_SLACK);
    j->out = j->data + e.data_len;
    return j;
}

// The streams re-deflated by the pool: the stage's thread copies prefixes and reads data
// in record order and writes each stream when it is done and every earlier one written.
// A stream too large to hold with others, or a prefix that cannot be held, is done here
// as it comes once everything before it is out.
StageFailure rebuild_in_parallel(OrderedWork* w, const StageIo* io, const StageRun* run, uint64_t* consumed) {
    const uint8_t* record = run->record;
    const uint32_t record_size = run->record ? run->record_size : 0;
    uint32_t position = 0;
    ZlibEntry e;
    while (next_zlib_entry(record, record_size, &position, &e)) {
        *consumed += static_cast<uint64_t>(e.prefix_len) + e.data_len;
        const bool hold_prefix = e.prefix_len > 0 && io->copy_into && e.prefix_len <= ORDERED_WORK_ALONE;
        const uint64_t bytes = (hold_prefix ? e.prefix_len : 0) + 2ull * e.data_len + ZLIB_OUTPUT_SLACK;
        StageFailure f = STAGE_OK;
        ZlibJob* j = nullptr;
        if (e.data_len <= ORDERED_WORK_ALONE && (e.prefix_len == 0 || hold_prefix)) {
            while (!f.line && ordered_work_full(w, bytes)) f = write_oldest(w, io);
            if (f.line) return f;
            j = new_job(e, bytes);
        }
        if (!j) {
            f = write_all(w, io);
            if (!f.line) f = rebuild_entry(io, e);
            if (f.line) return f;
            continue;
        }
        if (hold_prefix) j->prefix_len = io->copy_into(io->opaque, j->prefix, e.prefix_len);
        // Only the builder's trial reads come back short (past its input).
        if (io->read(io->opaque, j->data, e.data_len, nullptr, false) < e.data_len) {
            f = write_all(w, io);
            if (!f.line && j->prefix_len) io->write(io->opaque, j->prefix, j->prefix_len);
            free_job(&j->task);
            return f.line ? f : failure(133, CODE_BAD_DATA);
        }
        ordered_work_give(w, &j->task, bytes);
    }
    return write_all(w, io);
}

} // namespace

StageFailure zlib_streams_rebuild(const StageIo* io, const StageRun* run) {
    const uint32_t in_total = run->in_total;
    uint64_t consumed = 0;
    OrderedWork w;
    if (ordered_work_begin(&w, ORDERED_WORK_TASKS, ORDERED_WORK_BYTES)) {
        const StageFailure f = rebuild_in_parallel(&w, io, run, &consumed);
        ordered_work_end(&w, free_job);
        if (f.line) return f;
    } else {
        const uint8_t* record = run->record;
        const uint32_t record_size = run->record ? run->record_size : 0;
        uint32_t position = 0;
        ZlibEntry e;
        while (next_zlib_entry(record, record_size, &position, &e)) {
            const StageFailure f = rebuild_entry(io, e);
            if (f.line) return f;
            consumed += static_cast<uint64_t>(e.prefix_len) + e.data_len;
        }
    }
    if (consumed < in_total) io->copy(io->opaque, static_cast<uint32_t>(in_total - consumed));
    return STAGE_OK;
}
