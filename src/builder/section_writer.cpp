#include "builder/section_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "LzmaEnc.h"
#include "builder/bcj2_encoder.h"
#include "builder/build_times.h"
#include "package/bcj2_decoder.h"

namespace {

constexpr int kMinExponent = 16;
constexpr int kMinForcedExponent = 12;  // the LZMA encoder's smallest dictionary
constexpr int kMaxForcedExponent = 30;  // its largest on a 64-bit build

// The encoder is the LZMA SDK's (Debian lzma-dev).  liblzma's raw LZMA1 encoder at the
// same settings (bench_lzma_encoders) writes streams within 0.03% of its size and is no
// faster, and Debian has no build of it for trov-pack.exe; the two builders must write
// the same bytes.  The SDK of lzma-dev (9.22) carries no multi-threaded match finder
// (LzFindMt), so each section is encoded on one thread: the format holds the main stream
// as one LZMA stream, which cannot be cut into pieces for several encoders.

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

// What one compression job reports back to the thread that joins it.
SRes encode(std::span<const uint8_t> input, int exponent, const LzmaSettings& lzma, std::vector<uint8_t>* output,
           ICompressProgress* progress) {
    output->clear();
    CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
    if (enc == nullptr) return SZ_ERROR_MEM;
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
    props.numThreads = 1;
    SRes res = LzmaEnc_SetProps(enc, &props);
    VectorOut out = {{vector_write}, output, false};
    if (res == SZ_OK) {
        MemoryIn in = {{memory_read}, input.data(), input.size()};
        res = LzmaEnc_Encode(enc, &out.vt, &in.vt, progress, &g_alloc, &g_alloc);
    }
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    if (out.out_of_memory) res = SZ_ERROR_MEM;
    return res;
}

// What one compression job reports back to the thread that joins it.
struct LzmaJob {
    std::span<const uint8_t> in;
    int exponent;
    const LzmaSettings* lzma;
    std::vector<uint8_t>* out;
    ICompressProgress* progress;
    SRes result;
    const char* name; // for --times
};

void run_lzma(LzmaJob* job) {
    const PhaseClock clock = thread_phase_clock();
    job->result = encode(job->in, job->exponent, *job->lzma, job->out, job->progress);
    phase_add(job->name, clock, "LZMA of the ");
}

}  // namespace

uint8_t section_dict_exponent(uint64_t size, int max_exponent) {
    int n = kMinExponent;
    while (n < max_exponent && (static_cast<uint64_t>(1) << n) < size) n++;
    return static_cast<uint8_t>(n);
}

int encode_lzma_section(std::span<const uint8_t> in, int exponent, const LzmaSettings& lzma, std::vector<uint8_t>* out,
                        void (*progress)(void* opaque, uint64_t done, uint64_t total), void* opaque) {
    ProgressRelay relay = {{relay_progress}, progress, opaque, in.size()};
    return encode(in, exponent, lzma, out, progress ? &relay.vt : nullptr);
}

void write_sections(std::span<const uint8_t> stream, int forced_main_exponent, SectionSet* out,
                    void (*progress)(void* opaque, uint64_t done, uint64_t total), void* opaque,
                    const LzmaSettings& lzma) {
    if (forced_main_exponent != 0 &&
        (forced_main_exponent < kMinForcedExponent || forced_main_exponent > kMaxForcedExponent))
        throw std::invalid_argument("main section dictionary exponent " +
                                    std::to_string(forced_main_exponent) + " is out of range");
    if (stream.size() > UINT32_MAX)
        throw std::length_error("package data stream is 4 GiB or more");

    const PhaseClock splitting = phase_clock();
    Bcj2Streams streams;
    bcj2_encode(stream, &streams);
    phase_add("BCJ2 split", splitting);
    const std::vector<uint8_t>* parts[4] = {&streams.main, &streams.call, &streams.jump,
                                            &streams.selector};
    for (unsigned s = 0; s < 4; s++) {
        // The selector adds about one byte per 200 opcodes, so only a stream just under
        // 4 GiB can push it over.
        if (parts[s]->size() > UINT32_MAX)
            throw std::length_error("a converted stream is 4 GiB or more");
        out->unpacked[s] = static_cast<uint32_t>(parts[s]->size());
    }
    out->dict_exponent[BCJ2_MAIN] = forced_main_exponent != 0
                                        ? static_cast<uint8_t>(forced_main_exponent)
                                        : section_dict_exponent(streams.main.size(), lzma.max_dict_exponent);
    out->dict_exponent[BCJ2_CALL] = section_dict_exponent(streams.call.size(), lzma.max_dict_exponent);
    out->dict_exponent[BCJ2_JUMP] = section_dict_exponent(streams.jump.size(), lzma.max_dict_exponent);

    ProgressRelay relay = {{relay_progress}, progress, opaque, streams.main.size()};
    LzmaJob jobs[3];
    static const char* const NAMES[3] = {"main section", "call section", "jump section"};
    for (unsigned s = 0; s < 3; s++)
        jobs[s] = {*parts[s], out->dict_exponent[s], &lzma, &out->packed[s], nullptr, SZ_OK, NAMES[s]};
    const PhaseClock compressing = phase_clock();
    if (progress != nullptr) jobs[BCJ2_MAIN].progress = &relay.vt;

    // Call and jump on two workers; main, by far the largest, here, so that progress
    // arrives on the caller's thread.
    if (progress != nullptr) progress(opaque, 0, relay.total);
    std::thread workers[2];
    try {
        workers[0] = std::thread(run_lzma, &jobs[BCJ2_CALL]);
        workers[1] = std::thread(run_lzma, &jobs[BCJ2_JUMP]);
    } catch (...) {
        for (std::thread& t : workers)
            if (t.joinable()) t.join();
        throw;
    }
    run_lzma(&jobs[BCJ2_MAIN]);
    for (std::thread& t : workers) t.join();
    phase_add("LZMA of the sections", compressing);

    for (unsigned s = 0; s < 3; s++) {
        if (jobs[s].result == SZ_ERROR_MEM) throw std::bad_alloc();
        if (jobs[s].result != SZ_OK)
            throw std::runtime_error("LZMA encoder failed on section " + std::to_string(s) +
                                     " (error " + std::to_string(jobs[s].result) + ")");
        if (out->packed[s].size() > UINT32_MAX)
            throw std::length_error("a packed section is 4 GiB or more");
    }
    out->packed[3] = std::move(streams.selector);
    if (progress != nullptr) progress(opaque, relay.total, relay.total);
}
