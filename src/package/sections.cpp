#include "package/sections.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "LzmaDec.h"
#include "common/error.h"
#include "common/memory.h"
#include "package/bcj2_decoder.h"
#include "package/byte_stream.h"
#include "package/format.h"
#include "package/package_tables.h"
#include "common/progress.h"
#include "platform/platform.h"

SectionDescriptor g_sections[SECTION_COUNT];

void place_sections(uint32_t base) {
    g_sections[0].offset = base;
    g_sections[3].offset = base + g_sections[0].packed_size;
    g_sections[1].offset = g_sections[3].offset + g_sections[3].packed_size;
    g_sections[2].offset = g_sections[1].offset + g_sections[1].packed_size;
}

namespace {

void* sdk_alloc(void*, size_t size) { return mem_alloc(size); }
void sdk_free(void*, void* p) { free(p); }
ISzAlloc g_sdk_alloc = {sdk_alloc, sdk_free};

struct LzmaSection {
    CLzmaDec dec;
    uint8_t* window;
    uint32_t window_size;
};

void add_progress(uint32_t n) {
    if (!progress_active.load(std::memory_order_relaxed)) return;
    progress_count.fetch_add(n, std::memory_order_relaxed);
    if (progress_event) plat_event_set(progress_event);
}

// Decodes count bytes of one section into the dictionary ring and hands each full
// window to the pipe; the ring keeps the history, so matches reaching back across a
// hand-over still find their bytes.
void lzma_decode_section(LzmaSection* s, ByteStream* input, ByteStream* output, uint32_t count) {
    if (count == 0) {
        output->end_flag = 1;
        stream_write(output, s->window, 0);
        return;
    }
    CLzmaDec* dec = &s->dec;
    dec->dic = s->window;
    dec->dicBufSize = s->window_size;
    LzmaDec_Init(dec);
    uint32_t left = count;
    while (left > 0) {
        if (dec->dicPos == dec->dicBufSize) dec->dicPos = 0; // the ring keeps the history
        size_t room = dec->dicBufSize - dec->dicPos;
        uint32_t chunk = left < LZMA_PROGRESS_CHUNK ? left : LZMA_PROGRESS_CHUNK;
        if (chunk > room) chunk = static_cast<uint32_t>(room);
        pipe_wait_for_room(output, chunk);
        const size_t start = dec->dicPos;
        const size_t limit = start + chunk;
        while (dec->dicPos < limit) {
            if (!lzma_feed(dec, input, limit)) break;
        }
        if (dec->dicPos < limit) {
            // Broken or truncated data: fill the rest with zeros so that the stream keeps
            // its length; the package digest is what guards the content.
            memset(s->window + dec->dicPos, 0, limit - dec->dicPos);
            dec->dicPos = limit;
        }
        left -= chunk;
        if (left == 0) output->end_flag = 1;
        if (stream_write(output, s->window + start, chunk) != chunk) fatal_error(3, 686, nullptr, CODE_INTERNAL);
        add_progress(chunk);
    }
}

// The BCJ2 side's view of its four inputs: three pipes and the selector reader.
struct Bcj2Context {
    ByteStream* inputs[4];
    ByteStream* output;
    bool fetched[3];
    uint8_t* selector_buf;
};

size_t bcj2_fetch(void* opaque, unsigned s, const uint8_t** data) {
    auto* c = static_cast<Bcj2Context*>(opaque);
    ByteStream* in = c->inputs[s];
    if (s == BCJ2_SELECTOR) {
        if (in->position >= in->count) reader_seek(in, 0, 1);
        size_t n = in->count - in->position;
        *data = in->buffer + in->position;
        in->position = in->count;
        return n;
    }
    // Empty blocks are skipped: only the end of the stream delivers nothing.
    for (;;) {
        if (c->fetched[s]) pipe_release(in);
        size_t n = pipe_read(in, 0, data);
        c->fetched[s] = n > 0;
        if (n > 0) return n;
        plat_lock_enter(in->pipe->lock);
        bool at_end = in->pipe->count == 0 && in->pipe->writer_ended;
        bool holds_empty = in->pipe->count > 0;
        plat_lock_leave(in->pipe->lock);
        if (at_end) return 0;
        if (holds_empty) c->fetched[s] = true; // an empty block: release it and go on
    }
}

bool bcj2_emit(void* opaque, const uint8_t* data, size_t n) {
    auto* c = static_cast<Bcj2Context*>(opaque);
    return stream_write(c->output, data, n) == n;
}

void bcj2_run(SectionDescriptor* d) {
    Bcj2Context c = {};
    for (unsigned i = 0; i < 4; i++) c.inputs[i] = static_cast<ByteStream*>(d->inputs.items[i]);
    c.output = static_cast<ByteStream*>(d->outputs.items[0]);
    auto* out = static_cast<uint8_t*>(mem_alloc(BCJ2_OUTPUT_BLOCK));
    if (!out) fatal_error(7, 79, nullptr, 0);
    Bcj2Io io = {&c, bcj2_fetch, bcj2_emit};
    size_t pending = 0;
    uint32_t failed = bcj2_decode(static_cast<Bcj2Decoder*>(d->decoder_state), &io, out, BCJ2_OUTPUT_BLOCK, &pending);
    if (failed) fatal_error(7, failed, nullptr, CODE_BAD_DATA);
    if (pending && stream_write(c.output, out, pending) != pending) fatal_error(7, 97, nullptr, CODE_BAD_DATA);
    c.output->pending = 0;
    c.output->block = out;
    c.output->finish(c.output);
    // A decoder may still be publishing blocks nobody needs: take them until its end,
    // so that every LZMA thread can finish.
    for (unsigned i = 0; i < 3; i++) {
        const uint8_t* unused;
        while (bcj2_fetch(&c, i, &unused) > 0) {
        }
    }
    free(out);
}

unsigned section_reader_thread(void* arg) {
    auto* d = static_cast<SectionDescriptor*>(arg);
    if (plat_event_wait(d->start_event, PLAT_WAIT_INFINITE) != 0) fatal_error(5, 345, nullptr, 0);
    if (d->method == SECTION_METHOD_BCJ2) {
        bcj2_run(d);
    } else {
        auto* s = static_cast<LzmaSection*>(d->decoder_state);
        lzma_decode_section(s, static_cast<ByteStream*>(d->inputs.items[0]), static_cast<ByteStream*>(d->outputs.items[0]),
                            d->unpacked_size);
    }
    plat_event_set(d->done_event);
    return 0;
}

void change_directory_or_fail(const char* dir) {
    // The extraction folder and the initial directory were both entered before; a
    // failure here leaves the relative paths below pointing elsewhere.
    if (!plat_set_current_directory(dir)) fatal_error(1, 1045, dir, 0);
}

} // namespace

void run_extraction(OutputStream* output, const char* package_path, const char* initial_directory) {

    char work_dir[260];
    if (!plat_get_current_directory(work_dir, sizeof work_dir)) fatal_error(1, 1045, nullptr, 0);
    change_directory_or_fail(initial_directory);
    static ByteStream readers[SECTION_COUNT];
    for (unsigned i = 0; i < SECTION_COUNT; i++) {
        // At least a few decoder look-aheads even for a tiny section, so that the decoder
        // is never fed byte by byte.
        uint32_t cap = g_sections[i].packed_size < 0x100000 ? g_sections[i].packed_size : 0x100000;
        reader_init(&readers[i], cap < 4096 ? 4096 : cap);
        reader_open(&readers[i], package_path);
        reader_seek(&readers[i], g_sections[i].offset, 0);
    }
    change_directory_or_fail(work_dir);

    PlatEvent* start = plat_event_create(true, false);
    if (!start) fatal_error(1, 1038, nullptr, 0);
    static SectionPipe pipes[3];
    static ByteStream writer_ends[3], reader_ends[3];
    for (unsigned i = 0; i < SECTION_COUNT; i++) {
        g_sections[i].start_event = start;
        g_sections[i].done_event = plat_event_create(true, false);
        if (!g_sections[i].done_event) fatal_error(1, 1038, nullptr, 0);
    }
    for (unsigned i = 0; i < 3; i++) {
        SectionPipe* p = &pipes[i];
        memset(p, 0, sizeof *p);
        p->space_free = plat_event_create(true, true);
        p->data_ready = plat_event_create(true, false);
        p->lock = plat_lock_create();
        if (!p->space_free || !p->data_ready || !p->lock) fatal_error(1, 1038, nullptr, 0);
        memset(&writer_ends[i], 0, sizeof(ByteStream));
        memset(&reader_ends[i], 0, sizeof(ByteStream));
        writer_ends[i].pipe_flag = reader_ends[i].pipe_flag = 1;
        writer_ends[i].pipe = reader_ends[i].pipe = p;
        p->writer = &writer_ends[i];
        p->reader = &reader_ends[i];
    }
    for (unsigned i = 0; i < 3; i++) {
        g_sections[i].method = SECTION_METHOD_LZMA;
        grow_array_push(&g_sections[i].inputs, &readers[i]);
        grow_array_push(&g_sections[i].outputs, &writer_ends[i]);
    }
    g_sections[3].method = SECTION_METHOD_BCJ2;
    for (unsigned i = 0; i < 3; i++) grow_array_push(&g_sections[3].inputs, &reader_ends[i]);
    grow_array_push(&g_sections[3].inputs, &readers[3]);
    grow_array_push(&g_sections[3].outputs, output);

    static LzmaSection lzma[3];
    for (unsigned i = 0; i < 3; i++) {
        LzmaSection* s = &lzma[i];
        uint8_t e = g_sections[i].dict_exponent;
        uint32_t dict = e >= 32 ? 0xFFFFFFFFu : (1u << e);
        if (dict < 4096) dict = 4096;
        uint8_t props[LZMA_PROPS_SIZE] = {LZMA_PROPERTIES_BYTE};
        for (int k = 0; k < 4; k++) props[1 + k] = static_cast<uint8_t>(dict >> (8 * k));
        LzmaDec_Construct(&s->dec);
        if (LzmaDec_AllocateProbs(&s->dec, props, LZMA_PROPS_SIZE, &g_sdk_alloc) != SZ_OK) fatal_error(5, 323, nullptr, 0);
        // The window never needs to be larger than what the section decodes to.
        uint32_t size = g_sections[i].unpacked_size < dict ? g_sections[i].unpacked_size : dict;
        s->window_size = size ? size : 1;
        s->window = static_cast<uint8_t*>(mem_alloc(s->window_size));
        if (!s->window) fatal_error(3, 729, nullptr, 0);
        writer_ends[i].buffer = s->window;
        writer_ends[i].capacity = s->window_size;
        pipes[i].window = s->window_size;
        g_sections[i].decoder_state = s;
    }
    static Bcj2Decoder bcj2;
    bcj2_decoder_init(&bcj2);
    g_sections[3].decoder_state = &bcj2;

    PlatThread* threads[SECTION_COUNT];
    for (unsigned i = 0; i < SECTION_COUNT; i++) {
        threads[i] = plat_thread_create(section_reader_thread, &g_sections[i]);
        if (!threads[i]) fatal_error(1, 1038, nullptr, 0);
    }
    plat_event_set(start);
    PlatEvent* done[SECTION_COUNT];
    for (unsigned i = 0; i < SECTION_COUNT; i++) done[i] = g_sections[i].done_event;
    if (plat_event_wait_all(done, SECTION_COUNT, PLAT_WAIT_INFINITE) != 0) fatal_error(1, 1045, nullptr, 0);

    for (unsigned i = 0; i < 3; i++) {
        LzmaDec_FreeProbs(&lzma[i].dec, &g_sdk_alloc);
        free(lzma[i].window);
        lzma[i].window = nullptr;
    }
    for (auto& r : readers) reader_release(&r);
    for (unsigned i = 0; i < SECTION_COUNT; i++) {
        plat_thread_close(threads[i]);
        plat_event_close(g_sections[i].done_event);
        grow_array_clear(&g_sections[i].inputs);
        grow_array_clear(&g_sections[i].outputs);
    }
    for (auto& p : pipes) {
        plat_event_close(p.space_free);
        plat_event_close(p.data_ready);
        plat_lock_destroy(p.lock);
    }
    plat_event_close(start);
}
