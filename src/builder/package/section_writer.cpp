#include "builder/package/section_writer.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "LzmaEnc.h"
#include "builder/host/build_pool.h"
#include "builder/host/build_times.h"
#include "builder/package/bcj2_encoder.h"
#include "package/bcj2_decoder.h"

namespace {

constexpr int kMinExponent = 16;
constexpr int kMinForcedExponent = 12;  // the LZMA encoder's smallest dictionary
constexpr int kMaxForcedExponent = 30;  // its largest on a 64-bit build

// The encoder is the LZMA SDK's (Debian lzma-dev).  liblzma's raw LZMA1 encoder at the
// same settings (bench_lzma_encoders) writes streams within 0.03% of its size and is no
// faster, and Debian has no build of it for trov-pack.exe; the two builders must write
// the same bytes.  The format holds the main stream as one LZMA stream, which cannot be
// cut into pieces for several encoders; what can run beside the encoder is its
// binary-tree match finder, on a thread of its own (builder/lzma/LzFindMt.h, which
// lzma-dev lacks), with the very bytes of the single-thread finder.  A budget of one
// thread (--threads 1) keeps the finder on the encoder's thread.

void* lzma_alloc(void*, size_t size) { return std::malloc(size); }
void lzma_free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {lzma_alloc, lzma_free};

// The encoder's input: a memory block handed out in the sizes it asks for.
struct MemoryIn {
    ISeqInStream vt;
    const uint8_t* data;
    size_t left;
};
SRes memory_read(void* p, void* buf, size_t* size) {
    MemoryIn* in = static_cast<MemoryIn*>(p);
    size_t n = *size < in->left ? *size : in->left;
    if (n != 0) std::memcpy(buf, in->data, n);
    in->data += n;
    in->left -= n;
    *size = n;
    return SZ_OK;
}

// The encoder's output: appended to a vector.  A failed allocation must not unwind
// through the C encoder, so it is reported as a short write (SZ_ERROR_WRITE).
struct VectorOut {
    ISeqOutStream vt;
    std::vector<uint8_t>* v;
    bool out_of_memory;
};
size_t vector_write(void* p, const void* buf, size_t size) {
    VectorOut* out = static_cast<VectorOut*>(p);
    try {
        const uint8_t* b = static_cast<const uint8_t*>(buf);
        out->v->insert(out->v->end(), b, b + size);
    } catch (const std::bad_alloc&) {
        out->out_of_memory = true;
        return 0;
    }
    return size;
}

struct ProgressRelay {
    ICompressProgress vt;
    void (*fn)(void*, uint64_t, uint64_t);
    void* opaque;
    uint64_t total;
};
SRes relay_progress(void* p, UInt64 in_size, UInt64) {
    ProgressRelay* r = static_cast<ProgressRelay*>(p);
    // (UInt64)-1 means the encoder does not know yet.
    if (in_size != static_cast<UInt64>(-1)) r->fn(r->opaque, in_size, r->total);
    return SZ_OK;
}

// The encoder's settings for one section.
CLzmaEncProps section_props(int exponent, const LzmaSettings& lzma) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = static_cast<UInt32>(1) << exponent;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.algo = lzma.optimal ? 1 : 0;
    props.fb = lzma.fast_bytes;
    props.btMode = lzma.binary_tree ? 1 : 0;
    props.numHashBytes = 4;
    props.mc = lzma.match_cycles;
    props.writeEndMark = 0;
    // Two: the SDK then runs the threaded finder wherever it can (binary trees, optimal
    // parsing), and the single-thread one elsewhere.
    props.numThreads = build_pool_threads() >= 2 ? 2 : 1;
    return props;
}

// One section: the bytes in compressed into *output (replaced).
SRes encode_from(ISeqInStream* in, int exponent, const LzmaSettings& lzma, std::vector<uint8_t>* output,
                 ICompressProgress* progress) {
    output->clear();
    CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
    if (enc == nullptr) return SZ_ERROR_MEM;
    const CLzmaEncProps props = section_props(exponent, lzma);
    SRes res = LzmaEnc_SetProps(enc, &props);
    VectorOut out = {{vector_write}, output, false};
    if (res == SZ_OK) res = LzmaEnc_Encode(enc, &out.vt, in, progress, &g_alloc, &g_alloc);
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    if (out.out_of_memory) res = SZ_ERROR_MEM;
    return res;
}

// The same section from input that lies whole in memory, through the SDK's memory
// encoder: its match finder reads the input where it lies instead of copying it into a
// window of its own and moving that along, which makes it about 4% faster at the same
// bytes (bench_lzma_encoders compares the two).
SRes encode_in_memory(std::span<const uint8_t> input, int exponent, const LzmaSettings& lzma,
                      std::vector<uint8_t>* output, ICompressProgress* progress) {
    output->clear();
    // Room for what LZMA makes of data it cannot pack; pages never written cost nothing.
    const size_t room = input.size() + input.size() / 8 + 4096;
    std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[room]);
    if (!packed) return SZ_ERROR_MEM;
    CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
    if (enc == nullptr) return SZ_ERROR_MEM;
    const CLzmaEncProps props = section_props(exponent, lzma);
    SRes res = LzmaEnc_SetProps(enc, &props);
    SizeT length = room;
    if (res == SZ_OK)
        res = LzmaEnc_MemEncode(enc, packed.get(), &length, input.data(), input.size(), 0, progress, &g_alloc,
                                &g_alloc);
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    if (res != SZ_OK) return res;
    try {
        output->assign(packed.get(), packed.get() + length);
    } catch (const std::bad_alloc&) {
        return SZ_ERROR_MEM;
    }
    return SZ_OK;
}

SRes encode(std::span<const uint8_t> input, int exponent, const LzmaSettings& lzma, std::vector<uint8_t>* output,
            ICompressProgress* progress) {
    MemoryIn in = {{memory_read}, input.data(), input.size()};
    return encode_from(&in.vt, exponent, lzma, output, progress);
}

}  // namespace

namespace {

// What the split may be ahead of the main section's encoder, and the pieces it hands over.
constexpr uint64_t QUEUE_BYTES = 64u << 20;
constexpr size_t SLICE = 1u << 20;

// The main stream on its way from the split to the encoder.
struct MainQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> blocks;
    size_t front_taken = 0;  // bytes of blocks.front() already read
    uint64_t queued = 0;     // bytes waiting
    uint64_t produced = 0;   // bytes put in so far
    bool closed = false;     // nothing more comes
    bool failed = false;     // ... because the split failed
    bool abandoned = false;  // the encoder has stopped: the split stops too
};

// Waits for room; false when the encoder has stopped.
bool queue_put(MainQueue* q, std::vector<uint8_t>&& block) {
    std::unique_lock<std::mutex> hold(q->lock);
    q->changed.wait(hold, [&] { return q->queued < QUEUE_BYTES || q->abandoned; });
    if (q->abandoned) return false;
    q->queued += block.size();
    q->produced += block.size();
    if (!block.empty()) q->blocks.push_back(std::move(block));
    q->changed.notify_all();
    return true;
}

void queue_close(MainQueue* q, bool failed) {
    std::lock_guard<std::mutex> hold(q->lock);
    q->closed = true;
    q->failed = failed;
    q->changed.notify_all();
}

void queue_abandon(MainQueue* q) {
    std::lock_guard<std::mutex> hold(q->lock);
    q->abandoned = true;
    q->changed.notify_all();
}

// The encoder's input.  It gets what has come, waiting only when nothing has: the match
// finder reads on until it has its look-ahead, so how the stream is cut changes nothing
// in the output.  No bytes means the end; a failed split is a read error.
struct QueueIn {
    ISeqInStream vt;
    MainQueue* q;
};
SRes queue_read(void* p, void* buf, size_t* size) {
    MainQueue* q = static_cast<QueueIn*>(p)->q;
    std::unique_lock<std::mutex> hold(q->lock);
    q->changed.wait(hold, [&] { return q->queued > 0 || q->closed; });
    if (q->queued == 0) {
        *size = 0;
        return q->failed ? SZ_ERROR_READ : SZ_OK;
    }
    uint8_t* dst = static_cast<uint8_t*>(buf);
    size_t n = 0;
    while (n < *size && !q->blocks.empty()) {
        const std::vector<uint8_t>& b = q->blocks.front();
        const size_t take = std::min(*size - n, b.size() - q->front_taken);
        std::memcpy(dst + n, b.data() + q->front_taken, take);
        n += take;
        q->front_taken += take;
        if (q->front_taken == b.size()) {
            q->blocks.pop_front();
            q->front_taken = 0;
        }
    }
    q->queued -= n;
    q->changed.notify_all();
    *size = n;
    return SZ_OK;
}

// The split's thread: the stream through the branch converter into the queue, then the
// call and jump sections.
struct SplitJob {
    const StreamSource* source;
    MainQueue* queue;
    Bcj2Streams* streams;     // call, jump and selector
    const LzmaSettings* lzma;
    std::vector<uint8_t>* packed; // SectionSet::packed
    uint8_t* dict_exponent;   // SectionSet::dict_exponent
    std::string error;        // the source's reason, or a wrong size
    bool out_of_memory = false;
    SRes results[3] = {SZ_OK, SZ_OK, SZ_OK};
};

void run_split(SplitJob* job) {
    const StreamSource& source = *job->source;
    MainQueue* q = job->queue;
    bool going = true;
    try {
        const PhaseClock splitting = thread_phase_clock();
        Bcj2Encoder e;
        bcj2_begin(&e, source.size, job->streams);
        uint64_t taken = 0;
        std::span<const uint8_t> piece;
        while (going && source.next(source.opaque, &piece, &job->error)) {
            taken += piece.size();
            if (taken > source.size) break;
            for (size_t at = 0; going && at < piece.size(); at += SLICE) {
                std::vector<uint8_t> main;
                const std::span<const uint8_t> slice = piece.subspan(at, std::min(SLICE, piece.size() - at));
                main.reserve(slice.size() + 4);
                bcj2_feed(&e, slice, &main);
                going = queue_put(q, std::move(main));
            }
        }
        if (going && job->error.empty() && taken != source.size)
            job->error = "the package stream came to " + std::to_string(taken) + " bytes, not the " +
                         std::to_string(source.size) + " planned";
        if (going && job->error.empty()) {
            std::vector<uint8_t> rest;
            bcj2_end(&e, &rest);
            going = queue_put(q, std::move(rest));
        }
        phase_add("BCJ2 split (beside the main section's LZMA)", splitting);
    } catch (const std::bad_alloc&) {
        job->out_of_memory = true;
    }
    const bool failed = !job->error.empty() || job->out_of_memory;
    queue_close(q, failed);
    if (failed || !going) return;
    for (unsigned s : {BCJ2_CALL, BCJ2_JUMP}) {
        const std::vector<uint8_t>& part = s == BCJ2_CALL ? job->streams->call : job->streams->jump;
        if (part.size() > UINT32_MAX) return; // reported by the caller
        job->dict_exponent[s] = section_dict_exponent(part.size(), job->lzma->max_dict_exponent);
        const PhaseClock clock = thread_phase_clock();
        job->results[s] = encode(part, job->dict_exponent[s], *job->lzma, &job->packed[s], nullptr);
        phase_add(s == BCJ2_CALL ? "call section" : "jump section", clock, "LZMA of the ");
    }
}

} // namespace

uint8_t section_dict_exponent(uint64_t size, int max_exponent) {
    int n = kMinExponent;
    while (n < max_exponent && (static_cast<uint64_t>(1) << n) < size) n++;
    return static_cast<uint8_t>(n);
}

namespace {

// The forced dictionary and the stream's size, as both ways of writing the sections
// take them.
void check_section_request(int forced_main_exponent, uint64_t stream_size) {
    if (forced_main_exponent != 0 &&
        (forced_main_exponent < kMinForcedExponent || forced_main_exponent > kMaxForcedExponent))
        throw std::invalid_argument("main section dictionary exponent " +
                                    std::to_string(forced_main_exponent) + " is out of range");
    if (stream_size > UINT32_MAX)
        throw std::length_error("package data stream is 4 GiB or more");
}

} // namespace

int encode_lzma_section(std::span<const uint8_t> in, int exponent, const LzmaSettings& lzma, std::vector<uint8_t>* out,
                        void (*progress)(void* opaque, uint64_t done, uint64_t total), void* opaque) {
    ProgressRelay relay = {{relay_progress}, progress, opaque, in.size()};
    return encode(in, exponent, lzma, out, progress ? &relay.vt : nullptr);
}

void write_sections(std::span<const uint8_t> stream, int forced_main_exponent, SectionSet* out,
                    void (*progress)(void* opaque, uint64_t done, uint64_t total), void* opaque,
                    const LzmaSettings& lzma) {
    check_section_request(forced_main_exponent, stream.size());

    // The stream is in memory already: the split goes first (a second or so for hundreds of
    // MiB), so that the main section's encoder finds all of its input in memory too.
    const PhaseClock splitting = phase_clock();
    Bcj2Streams streams;
    bcj2_encode(stream, &streams);
    phase_add("BCJ2 split", splitting);
    const std::vector<uint8_t>* parts[4] = {&streams.main, &streams.call, &streams.jump, &streams.selector};
    for (unsigned s = 0; s < 4; s++) {
        // The selector adds about one byte per 200 opcodes, so only a stream just under
        // 4 GiB can push it over.
        if (parts[s]->size() > UINT32_MAX) throw std::length_error("a converted stream is 4 GiB or more");
        out->unpacked[s] = static_cast<uint32_t>(parts[s]->size());
    }
    out->dict_exponent[BCJ2_MAIN] = forced_main_exponent != 0
                                        ? static_cast<uint8_t>(forced_main_exponent)
                                        : section_dict_exponent(streams.main.size(), lzma.max_dict_exponent);
    out->dict_exponent[BCJ2_CALL] = section_dict_exponent(streams.call.size(), lzma.max_dict_exponent);
    out->dict_exponent[BCJ2_JUMP] = section_dict_exponent(streams.jump.size(), lzma.max_dict_exponent);

    // Call and jump on a worker; main, by far the largest, here, so that progress arrives
    // on the caller's thread.
    SRes results[3] = {SZ_OK, SZ_OK, SZ_OK};
    std::thread side([&] {
        for (unsigned s : {BCJ2_CALL, BCJ2_JUMP}) {
            const PhaseClock clock = thread_phase_clock();
            results[s] = encode(*parts[s], out->dict_exponent[s], lzma, &out->packed[s], nullptr);
            phase_add(s == BCJ2_CALL ? "call section" : "jump section", clock, "LZMA of the ");
        }
    });
    ProgressRelay relay = {{relay_progress}, progress, opaque, stream.size()};
    if (progress != nullptr) progress(opaque, 0, relay.total);
    const PhaseClock clock = thread_phase_clock();
    results[BCJ2_MAIN] = encode_in_memory(streams.main, out->dict_exponent[BCJ2_MAIN], lzma, &out->packed[BCJ2_MAIN],
                                          progress != nullptr ? &relay.vt : nullptr);
    phase_add("main section", clock, "LZMA of the ");
    side.join();

    for (unsigned s = 0; s < 3; s++) {
        if (results[s] == SZ_ERROR_MEM) throw std::bad_alloc();
        if (results[s] != SZ_OK)
            throw std::runtime_error("LZMA encoder failed on section " + std::to_string(s) + " (error " +
                                     std::to_string(results[s]) + ")");
        if (out->packed[s].size() > UINT32_MAX) throw std::length_error("a packed section is 4 GiB or more");
    }
    out->packed[3] = std::move(streams.selector);
    if (progress != nullptr) progress(opaque, relay.total, relay.total);
}

void write_sections_from(const StreamSource& source, int forced_main_exponent, SectionSet* out,
                         void (*progress)(void* opaque, uint64_t done, uint64_t total), void* opaque,
                         const LzmaSettings& lzma) {
    check_section_request(forced_main_exponent, source.size);

    MainQueue queue;
    Bcj2Streams streams;
    for (std::vector<uint8_t>& p : out->packed) p.clear();
    SplitJob job{&source, &queue, &streams, &lzma, out->packed, out->dict_exponent};
    std::thread split(run_split, &job);

    // The main section's dictionary follows its size, which only the split tells; once
    // more than half the largest has come, it is the largest whatever follows.
    uint8_t main_exponent = static_cast<uint8_t>(forced_main_exponent);
    if (main_exponent == 0) {
        const uint64_t certain = static_cast<uint64_t>(1) << (lzma.max_dict_exponent - 1);
        std::unique_lock<std::mutex> hold(queue.lock);
        queue.changed.wait(hold, [&] { return queue.closed || queue.produced > certain; });
        main_exponent = section_dict_exponent(queue.closed ? queue.produced : UINT64_MAX, lzma.max_dict_exponent);
    }
    out->dict_exponent[BCJ2_MAIN] = main_exponent;

    ProgressRelay relay = {{relay_progress}, progress, opaque, source.size};
    if (progress != nullptr) progress(opaque, 0, relay.total);
    QueueIn in = {{queue_read}, &queue};
    const PhaseClock clock = thread_phase_clock();
    const SRes main_result = encode_from(&in.vt, main_exponent, lzma, &out->packed[BCJ2_MAIN],
                                         progress != nullptr ? &relay.vt : nullptr);
    phase_add("main section", clock, "LZMA of the ");
    // An encoder that stopped early leaves the split waiting for room.
    queue_abandon(&queue);
    split.join();

    if (!job.error.empty()) throw std::runtime_error(job.error);
    if (job.out_of_memory) throw std::bad_alloc();
    job.results[BCJ2_MAIN] = main_result;
    const std::vector<uint8_t>* parts[4] = {nullptr, &streams.call, &streams.jump, &streams.selector};
    out->unpacked[BCJ2_MAIN] = static_cast<uint32_t>(queue.produced); // at most the stream's size
    for (unsigned s = 1; s < 4; s++) {
        // The selector adds about one byte per 200 opcodes, so only a stream just under
        // 4 GiB can push it over.
        if (parts[s]->size() > UINT32_MAX) throw std::length_error("a converted stream is 4 GiB or more");
        out->unpacked[s] = static_cast<uint32_t>(parts[s]->size());
    }
    for (unsigned s = 0; s < 3; s++) {
        if (job.results[s] == SZ_ERROR_MEM) throw std::bad_alloc();
        if (job.results[s] != SZ_OK)
            throw std::runtime_error("LZMA encoder failed on section " + std::to_string(s) +
                                     " (error " + std::to_string(job.results[s]) + ")");
        if (out->packed[s].size() > UINT32_MAX)
            throw std::length_error("a packed section is 4 GiB or more");
    }
    out->packed[3] = std::move(streams.selector);
    if (progress != nullptr) progress(opaque, relay.total, relay.total);
}
