#include "stages/deflate/zip_stage.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "package/format.h"
#include "stages/core/worker_pool.h"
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

// Where a member's encoder takes its input: the reads deflate_member has always made,
// replayed from the bytes gathered before where there are any (plain_len bytes of reads
// that each returned all they were asked for, then possibly one that did not), and live
// through io after them.  A worker has no io: past the gathered bytes it gets the empty
// reads that the stage's input answers with nothing.
struct MemberInput {
    const StageIo* io;        // null: the gathered bytes only
    uint8_t* window;          // ZIP_WINDOW_SIZE bytes for the live reads
    const uint8_t* gathered;
    uint32_t plain_len;
    uint32_t pos;
    bool has_last;            // a last gathered read, at gathered + plain_len
    bool last_done;
    bool last_end;
    uint32_t last_got;
    int first_chained;        // io->chained() after the first read when it was gathered; -1 unknown
};

const uint8_t* member_read(MemberInput* in, uint32_t len, uint32_t* got, bool* end) {
    *end = false;
    if (in->pos < in->plain_len) {
        const uint32_t n = len < in->plain_len - in->pos ? len : in->plain_len - in->pos;
        const uint8_t* p = in->gathered + in->pos;
        in->pos += n;
        *got = n;
        return p;
    }
    if (in->has_last && !in->last_done) {
        in->last_done = true;
        *got = in->last_got;
        *end = in->last_end;
        return in->gathered + in->plain_len;
    }
    if (!in->io) {
        *got = 0;
        return in->gathered;
    }
    *got = in->io->read(in->io->opaque, in->window, len, end, true);
    return in->window;
}

bool member_first_chained(const MemberInput* in) {
    return in->first_chained >= 0 ? in->first_chained != 0 : in->io->chained(in->io->opaque);
}

// Where the encoder's output goes: through io window by window (io set; window has
// ZIP_WINDOW_SIZE bytes), or into one block of capacity bytes (a worker).  The encoder
// sees windows of the same size either way, so it makes the same calls and the same
// bytes; a block too small for them shows as out_of_space, and the member is done again
// through io.
struct MemberOutput {
    const StageIo* io;
    uint8_t* window;
    uint8_t* block;
    uint32_t capacity;
    uint32_t used;
    uint32_t window_len;
};

void output_first(MemberOutput* o, TunedStream* strm) {
    if (o->io) {
        strm->next_out = o->window;
        o->window_len = ZIP_WINDOW_SIZE;
    } else {
        strm->next_out = o->block;
        o->window_len = o->capacity < ZIP_WINDOW_SIZE ? o->capacity : ZIP_WINDOW_SIZE;
    }
    strm->avail_out = o->window_len;
}

// Takes the window's bytes and opens the next window; false when a block is full.
bool output_next(MemberOutput* o, TunedStream* strm) {
    const uint32_t n = o->window_len - strm->avail_out;
    if (o->io) {
        o->io->write(o->io->opaque, o->window, n);
        output_first(o, strm);
        return true;
    }
    o->used += n;
    const uint32_t left = o->capacity - o->used;
    o->window_len = left < ZIP_WINDOW_SIZE ? left : ZIP_WINDOW_SIZE;
    strm->next_out = o->block + o->used;
    strm->avail_out = o->window_len;
    return o->window_len > 0;
}

struct MemberResult {
    StageFailure failure;
    bool out_of_space;
    uint32_t crc;
    uint64_t total_in;
    uint64_t total_out;
};

// The encoder run of one member or stream: data_len input bytes from in (on an inner
// stage's output: up to its end), deflated with the descriptor's settings into out.
void deflate_stream(const StreamDescriptor* d, MemberInput* in, MemberOutput* out, MemberResult* res) {
    *res = MemberResult{};
    uint32_t step = d->data_len < ZIP_WINDOW_SIZE ? d->data_len : ZIP_WINDOW_SIZE;
    bool end = false;
    uint32_t got = 0;
    const uint8_t* p = member_read(in, step, &got, &end);
    uint32_t remaining = d->data_len - step;
    uint32_t crc = crc_of(0, p, got);
    // On an inner stage's output data_len only bounds the first read; the member then
    // runs to the end of that output.
    const bool chained = member_first_chained(in) || end;
    bool finish = (step == d->data_len && !chained) || end;

    TunedStream strm;
    if (tuned_deflate_init(&strm, descriptor_level(d->flags), 8, -15, descriptor_mem_level(d->flags),
                           kTunedDefaultStrategy, descriptor_truncate(d->flags), d->end_match_distance) != kTunedOk) {
        res->failure = failure(175);
        return;
    }
    output_first(out, &strm);
    strm.next_in = p;
    strm.avail_in = got;
    for (;;) {
        const int r = tuned_deflate(&strm, finish ? kTunedFinish : kTunedNoFlush, 3);
        if (r == kTunedStreamEnd) break;
        if (r != kTunedOk && r != kTunedBufError) {
            tuned_deflate_end(&strm);
            res->failure = failure(287);
            return;
        }
        if (r == kTunedBufError || strm.avail_out == 0) {
            if (!output_next(out, &strm)) {
                tuned_deflate_end(&strm);
                res->out_of_space = true;
                return;
            }
        }
        if (strm.avail_in > 0) continue;
        // No progress without input either: refill rather than ask the encoder again
        // with nothing new, which would give -5 for ever.
        if (!chained) {
            step = remaining < ZIP_WINDOW_SIZE ? remaining : ZIP_WINDOW_SIZE;
            remaining -= step;
            p = member_read(in, step, &got, &end);
            crc = crc_of(crc, p, got);
            finish = remaining == 0;
        } else if (!end) {
            p = member_read(in, ZIP_WINDOW_SIZE, &got, &end);
            crc = crc_of(crc, p, got);
            finish = end;
        } else {
            got = 0;
        }
        strm.next_in = p;
        strm.avail_in = got;
    }
    if (out->io)
        out->io->write(out->io->opaque, out->window, out->window_len - strm.avail_out);
    else
        out->used += out->window_len - strm.avail_out;
    res->total_out = strm.total_out;
    res->total_in = strm.total_in;
    res->crc = crc;
    tuned_deflate_end(&strm);
}

// What follows a member's run on the stage's thread: the lengths a stream list demands,
// the output offset and the member record.
StageFailure member_done(ZipRebuild* st, const StreamDescriptor* d, const MemberResult* res) {
    if (res->failure.line) return res->failure;
    if (st->mode != 0 && (res->total_out != static_cast<uint64_t>(d->compressed_len) || res->total_in != d->data_len))
        return failure(298);
    st->out_offset += static_cast<uint32_t>(res->total_out);
    set_member_record(st, res->crc, static_cast<uint32_t>(res->total_out), static_cast<uint32_t>(res->total_in));
    return STAGE_OK;
}

StageFailure deflate_member_from(ZipRebuild* st, const StageIo* io, const StreamDescriptor* d, MemberInput* in) {
    MemberOutput out = {};
    out.io = io;
    out.window = st->out_buf;
    MemberResult res;
    deflate_stream(d, in, &out, &res);
    return member_done(st, d, &res);
}

// Reads a member's input into data (d->data_len bytes) with the reads deflate_member
// makes, and sets in up to replay them.  Returns true when the member can be deflated
// anywhere from data alone: every read returned all it was asked for, none met the end
// of an inner stage's output, and the input is not an inner output now (where the
// encoder's empty reads after the data would take the next block).  Otherwise the reads
// stop at the first that did not give all, and the member is finished here through io.
bool gather_member(const StageIo* io, const StreamDescriptor* d, uint8_t* data, MemberInput* in) {
    *in = MemberInput{};
    in->io = io;
    in->gathered = data;
    uint32_t step = d->data_len < ZIP_WINDOW_SIZE ? d->data_len : ZIP_WINDOW_SIZE;
    uint32_t remaining = d->data_len - step;
    uint32_t pos = 0;
    bool end = false;
    uint32_t got = io->read(io->opaque, data, step, &end, true);
    in->first_chained = io->chained(io->opaque) ? 1 : 0;
    bool plain = got == step && !end && !in->first_chained;
    while (plain) {
        pos += step;
        if (remaining == 0) break;
        step = remaining < ZIP_WINDOW_SIZE ? remaining : ZIP_WINDOW_SIZE;
        remaining -= step;
        got = io->read(io->opaque, data + pos, step, &end, true);
        plain = got == step && !end;
    }
    in->plain_len = pos;
    if (!plain) {
        in->has_last = true;
        in->last_got = got;
        in->last_end = end;
        return false;
    }
    return !io->chained(io->opaque);
}

// One member or stream given to the pool, in one block: the job, the bytes written
// before it (a local header, or a stream list's prefix), its gathered input, the space
// its encoder writes to, and the bytes written after it (a stream list's suffix).  A
// header-only member is a task without work.
struct ZipJob {
    PoolTask task; // first: the pool hands the task back
    StreamDescriptor d;
    bool deflated;
    uint8_t* head;
    uint32_t head_len;
    uint8_t* tail;
    uint32_t tail_len;
    uint8_t* data;
    uint8_t* out;
    uint32_t out_capacity;
    MemberResult result;
};

ZipJob* zip_job_of(PoolTask* t) { return reinterpret_cast<ZipJob*>(t); }

void gathered_input(const ZipJob* j, MemberInput* in) {
    *in = MemberInput{};
    in->gathered = j->data;
    in->plain_len = j->d.data_len;
}

void run_job(PoolTask* t) {
    ZipJob* j = zip_job_of(t);
    MemberInput in;
    gathered_input(j, &in);
    MemberOutput out = {};
    out.block = j->out;
    out.capacity = j->out_capacity;
    deflate_stream(&j->d, &in, &out, &j->result);
}

void free_job(PoolTask* t) { free(t); }

// The output space of a deflated member: the stream's own length (the usual case; a
// longer stream is done again on the stage's thread), never more than deflate can need.
uint32_t out_capacity(const StreamDescriptor* d) {
    const uint64_t bound = d->data_len + d->data_len / 8 + 8192ull;
    const uint64_t wanted = static_cast<uint64_t>(d->compressed_len) + 64;
    return static_cast<uint32_t>(wanted < bound ? wanted : bound);
}

uint64_t job_bytes(const StreamDescriptor* d, bool deflated, uint32_t head_len, uint32_t tail_len) {
    const uint64_t b = static_cast<uint64_t>(head_len) + tail_len + sizeof(ZipJob);
    return deflated ? b + d->data_len + out_capacity(d) : b;
}

// A new job for d with room for a head and tail of the given lengths.  Null when memory
// is short: the member is then done on the stage's thread as it comes.
ZipJob* new_job(const StreamDescriptor* d, bool deflated, uint32_t head_len, uint32_t tail_len) {
    const uint64_t bytes = job_bytes(d, deflated, head_len, tail_len);
    ZipJob* j = bytes <= UINT32_MAX ? static_cast<ZipJob*>(mem_alloc(static_cast<size_t>(bytes))) : nullptr;
    if (!j) return nullptr;
    *j = ZipJob{};
    j->d = *d;
    j->deflated = deflated;
    j->task.run = deflated ? run_job : nullptr;
    j->head = reinterpret_cast<uint8_t*>(j + 1);
    j->tail = j->head + head_len;
    j->data = j->tail + tail_len;
    j->out = j->data + (deflated ? d->data_len : 0);
    j->out_capacity = deflated ? out_capacity(d) : 0;
    return j;
}

// Writes what a job stands for, in its turn, and does the bookkeeping that needs the
// output offset of everything before it.
StageFailure finish_job(ZipRebuild* st, const StageIo* io, ZipJob* j) {
    if (st->mode == 0) {
        grow_values_push(&st->header_offsets, st->out_offset);
        set_member_record(st, 0, 0, 0);
        st->out_offset += j->head_len;
    }
    io->write(io->opaque, j->head, j->head_len);
    if (j->deflated) {
        MemberResult res = j->result;
        if (res.out_of_space) {
            MemberInput in;
            gathered_input(j, &in);
            MemberOutput out = {};
            out.io = io;
            out.window = st->out_buf;
            deflate_stream(&j->d, &in, &out, &res);
        } else if (!res.failure.line) {
            io->write(io->opaque, j->out, static_cast<uint32_t>(res.total_out));
        }
        const StageFailure f = member_done(st, &j->d, &res);
        if (f.line) return f;
        if (st->mode == 0) {
            st->out_offset += MEMBER_RECORD_SIZE;
            io->write(io->opaque, st->member, MEMBER_RECORD_SIZE);
        }
    }
    if (st->mode == 0)
        byte_pool_add(&st->members, st->member, MEMBER_RECORD_SIZE);
    else if (j->tail_len)
        io->write(io->opaque, j->tail, j->tail_len);
    return STAGE_OK;
}

StageFailure finish_oldest(ZipRebuild* st, OrderedWork* w, const StageIo* io) {
    ZipJob* j = zip_job_of(ordered_work_take(w));
    const StageFailure f = finish_job(st, io, j);
    free_job(&j->task);
    return f;
}

// Everything given out written, in order; the first failure among them, if any.  w null:
// the stage works alone and nothing is out.
StageFailure finish_all(ZipRebuild* st, OrderedWork* w, const StageIo* io) {
    while (w && w->count) {
        const StageFailure f = finish_oldest(st, w, io);
        if (f.line) return f;
    }
    return STAGE_OK;
}

// A failure met on the stage's thread stands only when everything given out before it
// succeeds: the first failure in stream order is the one reported.
StageFailure after_earlier(ZipRebuild* st, OrderedWork* w, const StageIo* io, StageFailure f) {
    const StageFailure earlier = finish_all(st, w, io);
    return earlier.line ? earlier : f;
}

StageFailure make_room(ZipRebuild* st, OrderedWork* w, const StageIo* io, uint64_t bytes) {
    while (ordered_work_full(w, bytes)) {
        const StageFailure f = finish_oldest(st, w, io);
        if (f.line) return f;
    }
    return STAGE_OK;
}

StageFailure member_here(ZipRebuild* st, const StageIo* io, const StreamDescriptor* d, MemberInput* replay);

// Gives the member or stream d to the pool: its head (a ZIP member's local header, read
// into st->header already; a stream's prefix, taken from the input now), its gathered
// input and a stream's suffix go into the job.  *given false: memory is short, nothing
// of its input is taken, the caller does it as it comes.  A member whose input cannot
// be replayed is finished here, after everything given before it.
StageFailure give_member(ZipRebuild* st, OrderedWork* w, const StageIo* io, const StreamDescriptor* d, bool* given) {
    *given = false;
    const bool list = st->mode != 0;
    const bool deflated = d->compressed_len > 0;
    const uint32_t tail_len = list ? d->suffix_len : 0;
    const uint64_t bytes = job_bytes(d, deflated, d->prefix_len, tail_len);
    StageFailure f = make_room(st, w, io, bytes);
    if (f.line) return f;
    ZipJob* j = new_job(d, deflated, d->prefix_len, tail_len);
    if (!j) return STAGE_OK;
    *given = true;
    if (list) {
        j->head_len = io->copy_into(io->opaque, j->head, d->prefix_len);
    } else {
        memcpy(j->head, st->header, d->prefix_len);
        j->head_len = d->prefix_len;
    }
    MemberInput in;
    if (!deflated || gather_member(io, d, j->data, &in)) {
        if (tail_len) j->tail_len = io->copy_into(io->opaque, j->tail, tail_len);
        ordered_work_give(w, &j->task, bytes);
        return STAGE_OK;
    }
    f = finish_all(st, w, io);
    if (!f.line) {
        in.window = st->in_buf;
        if (list) {
            io->write(io->opaque, j->head, j->head_len);
            f = deflate_member_from(st, io, d, &in);
            if (!f.line && tail_len) io->copy(io->opaque, tail_len);
        } else {
            f = member_here(st, io, d, &in);
        }
    }
    free_job(&j->task);
    return f;
}

StageFailure run_stream_list(ZipRebuild* st, const StageIo* io, OrderedWork* w) {
    for (;;) {
        if (!next_descriptor(st)) return after_earlier(st, w, io, failure(330));
        const StreamDescriptor d = st->descriptor;
        if (static_cast<uint32_t>(d.compressed_len) == ZIP_TERMINATOR && d.prefix_len == ZIP_TERMINATOR) break;
        if (w && d.compressed_len > 0 && io->copy_into && d.data_len <= ORDERED_WORK_ALONE &&
            d.prefix_len <= ORDERED_WORK_ALONE && d.suffix_len <= ORDERED_WORK_ALONE) {
            bool given = false;
            const StageFailure f = give_member(st, w, io, &d, &given);
            if (f.line) return f;
            if (given) continue;
        }
        StageFailure f = finish_all(st, w, io);
        if (f.line) return f;
        io->copy(io->opaque, d.prefix_len);
        if (d.compressed_len > 0) {
            f = deflate_member(st, io, &d);
            if (f.line) return f;
        } else {
            io->copy_buffered(io->opaque, d.data_len);
        }
        if (d.suffix_len > 0) io->copy(io->opaque, d.suffix_len);
    }
    const StageFailure f = finish_all(st, w, io);
    if (f.line) return f;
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

// A member whose local header is in st->header (patched for a deflated member), done on
// the stage's thread as it comes; replay: its input as far as gathered, or null.
StageFailure member_here(ZipRebuild* st, const StageIo* io, const StreamDescriptor* d, MemberInput* replay) {
    grow_values_push(&st->header_offsets, st->out_offset);
    set_member_record(st, 0, 0, 0);
    st->out_offset += d->prefix_len;
    if (d->compressed_len > 0) {
        io->write(io->opaque, st->header, d->prefix_len);
        StageFailure f = replay ? deflate_member_from(st, io, d, replay) : deflate_member(st, io, d);
        if (f.line) return f;
        st->out_offset += MEMBER_RECORD_SIZE;
        io->write(io->opaque, st->member, MEMBER_RECORD_SIZE);
    } else if (d->compressed_len < 0 && d->data_len != 0) {
        io->write(io->opaque, st->header, d->prefix_len);
        uint32_t crc = 0;
        const uint32_t copied = copy_member(st, io, d->data_len, &crc);
        st->out_offset += copied;
        set_member_record(st, crc, copied, copied);
    } else {
        io->write(io->opaque, st->header, d->prefix_len);
    }
    byte_pool_add(&st->members, st->member, MEMBER_RECORD_SIZE);
    return STAGE_OK;
}

StageFailure run_zip(ZipRebuild* st, const StageIo* io, OrderedWork* w) {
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
        if (!next_descriptor(st)) return after_earlier(st, w, io, failure(330));
        const StreamDescriptor d = st->descriptor;
        if (d.data_len == ZIP_TERMINATOR || d.prefix_len == ZIP_TERMINATOR) break;
        if (d.prefix_len > ZIP_HEADER_BUFFER) return after_earlier(st, w, io, failure(460));
        if (io->read(io->opaque, st->header, d.prefix_len, nullptr, false) < d.prefix_len)
            return after_earlier(st, w, io, failure(379));
        if (d.prefix_len < 4 || get_le32(st->header) != ZIP_LOCAL_SIGNATURE)
            return after_earlier(st, w, io, failure(457));
        const bool deflated = d.compressed_len > 0;
        if (deflated) {
            // The header buffer is far longer than the fixed header, so a short header
            // only gets bytes beyond its end set, which are not written.
            put_le16(st->header + ZIP_LOCAL_FLAGS, static_cast<uint16_t>(get_le16(st->header + ZIP_LOCAL_FLAGS) | 8));
            memset(st->header + ZIP_LOCAL_CRC, 0, 12);
        }
        const bool stored = d.compressed_len < 0 && d.data_len != 0;
        if (w && !stored && (!deflated || d.data_len <= ORDERED_WORK_ALONE)) {
            bool given = false;
            const StageFailure f = give_member(st, w, io, &d, &given);
            if (f.line) return f;
            if (given) continue;
        }
        StageFailure f = finish_all(st, w, io);
        if (!f.line) f = member_here(st, io, &d, nullptr);
        if (f.line) return f;
    }
    StageFailure f = finish_all(st, w, io);
    if (f.line) return f;
    // The directory's buffer grows as its bytes arrive, not to the length the record
    // states: a damaged length costs no more memory than the input holds.
    const uint32_t len = st->descriptor.suffix_len;
    const GrownRead got = read_grown(io, &st->out_buf, &st->out_capacity, len);
    if (got == GrownRead::no_memory) return failure(378, 0);
    if (got == GrownRead::short_input) return failure(379);
    f = patch_directory(st, len);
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
    OrderedWork w;
    const bool parallel = ordered_work_begin(&w, ORDERED_WORK_TASKS, ORDERED_WORK_BYTES);
    OrderedWork* work = parallel ? &w : nullptr;
    const StageFailure f = st->mode != 0 ? run_stream_list(st, io, work) : run_zip(st, io, work);
    ordered_work_end(&w, free_job);
    return f;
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
    MemberInput in = {};
    in.io = io;
    in.window = st->in_buf;
    in.first_chained = -1;
    return deflate_member_from(st, io, d, &in);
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
