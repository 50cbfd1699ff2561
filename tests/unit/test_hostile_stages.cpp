// Records the fuzz targets (tests/fuzz) found to make a stage's rebuild run away, kept as
// ordinary cases: lengths stated far beyond the stage's input.  The builder's memory
// trial must end each one as a failure at once, neither reserving what the record states
// nor compressing what lies past the input; the stub's buffers grow with what arrives.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "builder/analysers/core/stage_trial.h"
#include "common/bytes.h"
#include "common/error.h"
#include "package/format.h"
#include "support/deflate_fixtures.h"
#include "support/image_fixtures.h"
#include "stages/deflate/png_stage.h"
#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

namespace {

std::vector<uint8_t> descriptor(uint32_t prefix, uint32_t data, uint32_t compressed, uint32_t suffix) {
    std::vector<uint8_t> d(STREAM_DESCRIPTOR_SIZE, 0);
    put_le32(d.data(), prefix);
    put_le32(d.data() + 4, data);
    put_le32(d.data() + 8, compressed);
    put_le32(d.data() + 12, suffix);
    d[16] = 6;
    return d;
}

// A ZIP-mode record without members: mode, member count 0, then the descriptors.
std::vector<uint8_t> zip_record(std::initializer_list<std::vector<uint8_t>> descriptors) {
    std::vector<uint8_t> r = {0, 0, 0};
    for (const auto& d : descriptors) r.insert(r.end(), d.begin(), d.end());
    return r;
}

std::vector<uint8_t> zlib_record(uint32_t prefix, uint32_t data) {
    ZlibEntry e = {};
    e.prefix_len = prefix;
    e.data_len = data;
    e.params = zlib_params(6, 15, 8, false, 0);
    std::vector<uint8_t> r(ZLIB_PATCHED_ENTRY_SIZE);
    r.resize(put_zlib_entry(&e, r.data()));
    return r;
}

struct HostileStage {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> record;
    std::vector<uint8_t> input;
    unsigned line;
};

TEST(HostileStages, StatedLengthsPastTheInputFailAtOnce) {
    const std::vector<uint8_t> local = {0x50, 0x4B, 0x03, 0x04, 0, 0, 0, 0};
    const HostileStage cases[] = {
        // The central directory's length came from the terminator: 4 GiB were reserved
        // and filled with zeros before a byte was read.
        {"zip_directory_near_4_GiB", STAGE_ZIP, zip_record({descriptor(0, ZIP_TERMINATOR, 0, 0xFFFFFFF0)}),
         std::vector<uint8_t>(64, 0x50), 379},
        {"zip_directory_past_input", STAGE_ZIP, zip_record({descriptor(0, ZIP_TERMINATOR, 0, 5000)}),
         std::vector<uint8_t>(4999, 1), 379},
        {"zip_local_header_past_input", STAGE_ZIP,
         zip_record({descriptor(ZIP_HEADER_BUFFER, 0, 0, 0), descriptor(0, ZIP_TERMINATOR, 0, 22)}), local, 379},
        // A zlib entry's data length of 800 MB: the trial compressed zeros for minutes.
        {"zlib_data_near_1_GiB", STAGE_ZLIB, zlib_record(0, 0x31313131), std::vector<uint8_t>(2000, '1'), 133},
        {"zlib_data_past_input_after_prefix", STAGE_ZLIB, zlib_record(10, 100), std::vector<uint8_t>(109, 7), 133},
    };
    for (const HostileStage& c : cases) {
        const TrialStage stage = {c.type, c.record};
        const TrialResult r = run_stage_trial(std::span<const TrialStage>(&stage, 1), c.input);
        EXPECT_EQ(r.failure.line, c.line) << c.name;
        EXPECT_EQ(r.failure.code, CODE_BAD_DATA) << c.name;
        EXPECT_TRUE(r.overran) << c.name;
    }
}

// A StageIo that reads like the stub's channels: every read gets all it asks for
// (numbered bytes), up to `available`, after which it comes back short like the
// builder's memory trial.
struct CountingIo {
    uint64_t pos = 0;
    uint64_t available;
    uint32_t reads = 0;

    StageIo io() {
        StageIo io = {};
        io.opaque = this;
        io.read = [](void* o, uint8_t* dst, uint32_t len, bool* end, bool) -> uint32_t {
            CountingIo* self = static_cast<CountingIo*>(o);
            if (end) *end = false;
            self->reads++;
            uint32_t n = 0;
            for (; n < len && self->pos < self->available; n++) dst[n] = static_cast<uint8_t>(self->pos++ * 7 / 5);
            return n;
        };
        return io;
    }
};

TEST(HostileStages, GrownReadsKeepEveryByte) {
    struct Case {
        uint32_t capacity; // preallocated
        uint32_t len;
        uint64_t available;
        GrownRead want;
    };
    const Case cases[] = {
        {0, 0, 0, GrownRead::ok},
        {0, 100, 100, GrownRead::ok},
        {0, 7 * CHANNEL_BLOCK_SIZE / 2, UINT64_MAX, GrownRead::ok},
        {2 * CHANNEL_BLOCK_SIZE, 5 * CHANNEL_BLOCK_SIZE + 3, UINT64_MAX, GrownRead::ok},
        {16, 3 * CHANNEL_BLOCK_SIZE, 3 * CHANNEL_BLOCK_SIZE, GrownRead::ok},
        {0, 0xFFFFFFFF, 2 * CHANNEL_BLOCK_SIZE + 1, GrownRead::short_input},
    };
    for (const Case& c : cases) {
        CountingIo src;
        src.available = c.available;
        const StageIo io = src.io();
        uint32_t capacity = c.capacity;
        uint8_t* buf = capacity ? static_cast<uint8_t*>(malloc(capacity)) : nullptr;
        EXPECT_EQ(read_grown(&io, &buf, &capacity, c.len), c.want) << c.len;
        const uint64_t got = c.want == GrownRead::ok ? c.len : c.available;
        EXPECT_EQ(src.pos, got) << c.len;
        // The buffer never grows beyond twice what has arrived (nor below the length).
        if (c.want == GrownRead::ok) {
            EXPECT_EQ(capacity, c.len > c.capacity ? c.len : c.capacity) << c.len;
        }
        EXPECT_LE(capacity, got * 2 > c.capacity ? got * 2 : c.capacity) << c.len;
        bool same = true;
        for (uint64_t i = 0; i < got && same; i++) same = buf[i] == static_cast<uint8_t>(i * 7 / 5);
        EXPECT_TRUE(same) << c.len;
        EXPECT_LE(src.reads, 8u) << c.len;
        free(buf);
    }
}

// A PNG record may state an image-data chunk of up to 2 GiB; the stage took a buffer of
// that length before reading a byte (found by the fuzzer, where each such record cost
// seconds).  Its buffer now grows with what arrives: under an address-space limit of
// 1 GiB the chunk comes out of the few bytes there are, from below and above the
// stage's first buffer of 1 MiB.
// 0: the trial gave want; 2: it ran out of memory for its buffer (152); 1: else.
int png_trial_under_a_gigabyte(const Bytes& record, const Bytes& data, const Bytes& want) {
    const rlimit limit = {1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    const TrialStage stage = {STAGE_PNG, record};
    const TrialResult r = run_stage_trial(std::span<const TrialStage>(&stage, 1), data);
    if (r.failure.line == 152) return 2;
    return r.failure.line == 0 && r.output == want ? 0 : 1;
}

TEST(HostileStages, PngChunkStatedAt2GiBTakesOnlyWhatArrives) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
#endif
    Bytes head = make_png({});
    head.resize(head.size() - 12); // without IEND
    const Bytes tail = png_chunk("IEND", {});
    for (const size_t n : {3000u, 3u * CHANNEL_BLOCK_SIZE + 5}) {
        const Bytes data = random_bytes(n, 11);
        const Bytes record = png_record(head, {PNG_MAX_CHUNK}, tail);
        Bytes want = head;
        append_bytes(&want, png_chunk("IDAT", data));
        append_bytes(&want, tail);
        EXPECT_EXIT(exit(png_trial_under_a_gigabyte(record, data, want)), testing::ExitedWithCode(0), "") << n;
    }
}

} // namespace
