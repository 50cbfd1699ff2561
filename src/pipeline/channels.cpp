/*
 * Moves bytes between a stage's thread and the scheduler, and hands out a parameter record from a
 * private copy. Reads and copies drain the current input block, then swap it for the next through
 * next_input_block. Writes fill the output block and give it away once more bytes arrive than fit,
 * so a partly or exactly full block stays back until channel_flush. channel_finish must therefore
 * be the stage's last call. The position fields in StageContext carry the state from one call to
 * the next.
 */
#include "pipeline/channels.h"

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "package/records.h"
#include "pipeline/paged_store.h"
#include "platform/platform.h"

#if defined(TROV_FUZZ)
void channel_leave_if_ending(StageContext* ctx) {
    if (!ctx->ending) return;
    // Signalled last, because the scheduler may free ctx from here on.
    plat_event_set(ctx->ev_finished);
    fuzz_end_thread();
}
#endif

namespace {

// After each of the stage's waits: the normal build never abandons a waiting stage (the
// process ends with the run).
inline void leave_if_ending([[maybe_unused]] StageContext* ctx) {
#if defined(TROV_FUZZ)
    channel_leave_if_ending(ctx);
#endif
}

// The stage gives its input block back and waits for the next one.
void next_input_block(StageContext* ctx) {
    // Callers use up the old block first, since whatever is unread in it is lost here. in_pos is
    // rewound only after the wait, when the block belongs to the stage again.
    plat_event_set(ctx->ev_input_wanted);
    plat_event_wait(ctx->ev_input_ready, PLAT_WAIT_INFINITE);
    leave_if_ending(ctx);
    ctx->in_pos = ctx->in_base;
}

uint32_t input_left(const StageContext* ctx) {
    return ctx->in_len - static_cast<uint32_t>(ctx->in_pos - ctx->in_base);
}

// Does no bounds check: n must not exceed input_left. in_pos and in_consumed move together, as
// channel_read compares in_consumed with in_total.
void take_input(StageContext* ctx, uint8_t* dst, uint32_t n) {
    memcpy(dst, ctx->in_pos, n);
    ctx->in_pos += n;
    ctx->in_consumed += n;
}

// Where the buffered copies put what they read.
enum class Sink { output, store };

uint32_t copy_through_buffer(StageContext* ctx, Sink sink, PagedStore* store, uint32_t len) {
    uint8_t* work = static_cast<uint8_t*>(mem_alloc(CHANNEL_BLOCK_SIZE));
    // No site is given for this buffer; without it the copy cannot run at all.
    if (!work) fatal_error(67, 230, nullptr, 0);
    bool end = false;
    uint32_t total = 0;
    for (;;) {
        uint32_t step = len < CHANNEL_BLOCK_SIZE ? len : CHANNEL_BLOCK_SIZE;
        // An inner stage's output is bounded by its end and not by len, so whole blocks are asked
        // for. Otherwise a len of 0x180000 is read as 0x100000 and then 0x80000.
        uint32_t want = ctx->chained_input ? CHANNEL_BLOCK_SIZE : step;
        uint32_t got = channel_read(ctx, work, want, false, &end, true);
        if (sink == Sink::output)
            channel_write(ctx, work, got);
        else
            store_write(store, work, static_cast<int32_t>(got));
        total += got;
        len -= step;
        // With stop_at_total false, channel_read clears chained_input when it meets the end, so
        // end has to be tested as well; a len still above 0 would otherwise carry the loop on into
        // the input that follows.
        if ((!ctx->chained_input && len == 0) || end) break;
    }
    free(work);
    return total;
}

} // namespace

uint32_t channel_read(StageContext* ctx, void* dst_, uint32_t len, bool stop_at_total, bool* end, bool short_at_end) {
    if (!dst_) fatal_error(67, 105, nullptr, CODE_INTERNAL);
    if (!ctx) fatal_error(67, 106, nullptr, CODE_INTERNAL);
    uint8_t* dst = static_cast<uint8_t*>(dst_);
    if (end) *end = false;
    uint32_t left = input_left(ctx);
    // An exact fit is finished here only for the stage's own input. For chained input the next
    // block is fetched first, so that end is reported together with the last bytes: with 100 left
    // and 100 asked for, an empty next block sets end and 100 is returned.
    if (left > len || (left == len && !ctx->chained_input)) {
        take_input(ctx, dst, len);
        return len;
    }
    take_input(ctx, dst, left);
    uint32_t copied = left;

    const bool at_inner_end = ctx->in_len == 0 && ctx->chained_input;
    const bool own_input_done = ctx->in_len != 0 && !ctx->chained_input && ctx->in_consumed >= ctx->in_total;
    if (stop_at_total && (at_inner_end || own_input_done)) {
        // The request counts as satisfied with what there was; at an inner output's end
        // the end is reported again, and chained_input stays set.
        if (at_inner_end && end) *end = true;
        return copied;
    }
    next_input_block(ctx);

    if (ctx->in_len == 0 && ctx->chained_input) {
        if (end) *end = true;
        if (!stop_at_total) ctx->chained_input = 0;
        if (short_at_end || copied == len) return copied;
    }
    uint32_t rest = len - copied;
    // The request outlasts the new block too, so a nested call drains that block and waits again.
    if (rest > ctx->in_len) return copied + channel_read(ctx, dst + copied, rest, stop_at_total, end, short_at_end);
    if (rest > 0) {
        take_input(ctx, dst + copied, rest);
        return len;
    }
    // Reached when the old block held exactly len bytes; the new block stays untouched for the
    // next read.
    return copied;
}

uint32_t channel_write(StageContext* ctx, const void* src_, uint32_t len) {
    if (!src_) fatal_error(67, 176, nullptr, CODE_INTERNAL);
    if (!ctx) fatal_error(67, 177, nullptr, CODE_INTERNAL);
    const uint8_t* src = static_cast<const uint8_t*>(src_);
    uint32_t free_space = ctx->out_size - static_cast<uint32_t>(ctx->out_pos - ctx->out_base);
    if (free_space >= len) {
        memcpy(ctx->out_pos, src, len);
        ctx->out_pos += len;
        return len;
    }
    // The request is split at the block's end: with 1 byte free and 3 to write, 1 goes in, the
    // block is handed over and 2 start the next one. out_pos may be rewound only after
    // ev_output_taken.
    memcpy(ctx->out_pos, src, free_space);
    plat_event_set(ctx->ev_output_ready);
    plat_event_wait(ctx->ev_output_taken, PLAT_WAIT_INFINITE);
    leave_if_ending(ctx);
    uint32_t rest = len - free_space;
    if (rest > ctx->out_size) {
        ctx->out_pos = ctx->out_base;
        return free_space + channel_write(ctx, src + free_space, rest);
    }
    memcpy(ctx->out_base, src + free_space, rest);
    ctx->out_pos = ctx->out_base + rest;
    return len;
}

namespace {

// The block-by-block copy of channel_copy, to the output or (dst set) into memory.
uint32_t copy_blocks(StageContext* ctx, uint8_t* dst, uint32_t len) {
    // Each round takes the smaller of what is wanted and what the block holds. With 100 bytes
    // left, a len of 250 and a next block of 200, it copies 100, then 150, and leaves 50 unread.
    // No new block is requested once len reaches 0.
    uint32_t n = len < input_left(ctx) ? len : input_left(ctx);
    uint32_t count = 0;
    for (;;) {
        if (dst)
            memcpy(dst + count, ctx->in_pos, n);
        else
            channel_write(ctx, ctx->in_pos, n);
        ctx->in_pos += n;
        ctx->in_consumed += n;
        count += n;
        len -= n;
        if (len == 0) break;
        next_input_block(ctx);
        if (ctx->in_len == 0) break;
        n = len < ctx->in_len ? len : ctx->in_len;
    }
    return count;
}

} // namespace

uint32_t channel_copy(StageContext* ctx, uint32_t len) {
    if (!ctx) fatal_error(67, 285, nullptr, CODE_INTERNAL);
    return copy_blocks(ctx, nullptr, len);
}

uint32_t channel_copy_into(StageContext* ctx, uint8_t* dst, uint32_t len) {
    if (!ctx) fatal_error(67, 286, nullptr, CODE_INTERNAL);
    return copy_blocks(ctx, dst, len);
}

uint32_t channel_copy_buffered(StageContext* ctx, uint32_t len) {
    if (!ctx) fatal_error(67, 285, nullptr, CODE_INTERNAL);
    return copy_through_buffer(ctx, Sink::output, nullptr, len);
}

uint32_t channel_read_to_store(StageContext* ctx, PagedStore* store, uint32_t len) {
    if (!store) fatal_error(67, 218, nullptr, CODE_INTERNAL);
    if (!ctx) fatal_error(67, 285, nullptr, CODE_INTERNAL);
    return copy_through_buffer(ctx, Sink::store, store, len);
}

void channel_flush(StageContext* ctx) {
    if (!ctx) fatal_error(67, 321, nullptr, CODE_INTERNAL);
    if (ctx->out_pos != ctx->out_base) {
        // While the block is handed over, out_size tells how many bytes it holds, so 300 bytes
        // written make it 300.
        ctx->out_size = static_cast<uint32_t>(ctx->out_pos - ctx->out_base);
        plat_event_set(ctx->ev_output_ready);
        plat_event_wait(ctx->ev_output_taken, PLAT_WAIT_INFINITE);
        leave_if_ending(ctx);
    }
    // No capacity is left after this, which is why no write may follow; a second flush finds the
    // block empty and signals nothing.
    ctx->out_size = 0;
    ctx->out_pos = ctx->out_base;
}

void channel_finish(StageContext* ctx, RecordSource* source) {
    if (!ctx) fatal_error(67, 340, nullptr, CODE_INTERNAL);
    channel_flush(ctx);
    if (source) record_source_close(source);
    // Comes after the flush, so the last block has been taken before the stage counts as finished.
    plat_event_set(ctx->ev_finished);
}

void record_source_open(RecordSource* src, uint32_t tag, uint32_t instance) {
    if (!src) fatal_error(67, 28, nullptr, CODE_INTERNAL);
    src->record = find_record_instance(&g_records, tag, instance);
    if (!src->record) fatal_error(67, 32, nullptr, CODE_INTERNAL);
    src->size = src->record->size;
    src->data = static_cast<uint8_t*>(mem_alloc(src->size));
    if (!src->data) fatal_error(67, 35, nullptr, 0);
    // Copied before release_record, since the directory's entry is not this source's to use
    // afterwards.
    if (src->size) memcpy(src->data, src->record->data, src->size);
    src->pos = src->data;
    release_record(&g_records, tag, instance, src->record);
    src->record = nullptr;
}

uint32_t record_source_read(RecordSource* src, void* dst, uint32_t len) {
    if (!src) fatal_error(67, 48, nullptr, CODE_INTERNAL);
    if (!dst) fatal_error(67, 49, nullptr, CODE_INTERNAL);
    uint32_t left = src->size - static_cast<uint32_t>(src->pos - src->data);
    // Reads may be short: with 2 bytes left, asking for 5 gives 2, and the next call gives 0.
    uint32_t n = len < left ? len : left;
    if (n > 0) {
        memcpy(dst, src->pos, n);
        src->pos += n;
    }
    return n;
}

// All or nothing, unlike record_source_read. The pointer leads into the private copy and is valid
// only until record_source_close.
const uint8_t* record_source_take(RecordSource* src, uint32_t len) {
    if (!src) fatal_error(67, 69, nullptr, CODE_INTERNAL);
    uint32_t left = src->size - static_cast<uint32_t>(src->pos - src->data);
    if (len > left) return nullptr;
    const uint8_t* p = src->pos;
    src->pos += len;
    return p;
}

void record_source_close(RecordSource* src) {
    if (!src) fatal_error(67, 86, nullptr, CODE_INTERNAL);
    free(src->data);
    // With the fields cleared, a second close frees null, which does nothing, and a later read
    // returns 0.
    src->data = src->pos = nullptr;
    src->size = 0;
}
