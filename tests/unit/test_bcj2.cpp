// The x86 branch converter: encoder and decoder against each other over a table of data
// shapes and ways of feeding the decoder, the decoder against hand-made streams, and the
// section writer through LZMA and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LzmaDec.h"
#include "builder/package/bcj2_encoder.h"
#include "builder/package/section_writer.h"
#include "package/bcj2_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// Feeding the decoder: each stream is handed out in blocks whose sizes cycle through a
// pattern.  A 0 in the pattern is an empty block before the end, which fetch skips the
// way the stub's pipe reader does (returning 0 would end the stream).  A released block
// is scribbled over and freed, so a decoder that kept a pointer into it produces wrong
// bytes (or trips ASan).

struct Harness {
    const Bytes* streams[4] = {};
    std::vector<size_t> pattern;  // empty: each stream in one block; needs a non-zero entry
    size_t pos[4] = {};
    size_t step[4] = {};
    Bytes block[4];
    bool ended[4] = {};
    int fetch_after_end = 0;

    Bytes got;
    size_t emits = 0;
    size_t fail_at_emit = SIZE_MAX;  // 1-based number of the emit call that fails
};

size_t harness_fetch(void* opaque, unsigned s, const uint8_t** data) {
    Harness* h = static_cast<Harness*>(opaque);
    if (h->ended[s]) h->fetch_after_end++;
    std::fill(h->block[s].begin(), h->block[s].end(), 0xCC);
    h->block[s] = Bytes();
    const Bytes& src = *h->streams[s];
    size_t rest = src.size() - h->pos[s];
    if (rest == 0) {
        h->ended[s] = true;
        return 0;
    }
    size_t n = rest;
    if (!h->pattern.empty()) {
        // Each stream starts at its own place in the pattern, so borders fall differently.
        do {
            n = h->pattern[(h->step[s]++ + 2 * s) % h->pattern.size()];
        } while (n == 0);
        n = std::min(n, rest);
    }
    h->block[s].assign(src.begin() + h->pos[s], src.begin() + h->pos[s] + n);
    h->pos[s] += n;
    *data = h->block[s].data();
    return n;
}

bool harness_emit(void* opaque, const uint8_t* data, size_t n) {
    Harness* h = static_cast<Harness*>(opaque);
    if (++h->emits == h->fail_at_emit) return false;
    h->got.insert(h->got.end(), data, data + n);
    return true;
}

struct DecodeRun {
    uint32_t result;
    Bytes out;  // everything emitted, plus the pending tail on success
    Bcj2Decoder d;
    int fetch_after_end;
};

DecodeRun decode(const Bcj2Streams& st, const std::vector<size_t>& pattern, size_t out_size,
                 size_t fail_at_emit = SIZE_MAX) {
    Harness h;
    const Bytes* streams[4] = {&st.main, &st.call, &st.jump, &st.selector};
    std::copy(streams, streams + 4, h.streams);
    h.pattern = pattern;
    h.fail_at_emit = fail_at_emit;
    Bcj2Io io{&h, harness_fetch, harness_emit};
    Bytes out(out_size);
    DecodeRun r;
    bcj2_decoder_init(&r.d);
    size_t pending = SIZE_MAX;
    r.result = bcj2_decode(&r.d, &io, out.data(), out.size(), &pending);
    if (r.result == 0) {
        EXPECT_LT(pending, out_size);
        h.got.insert(h.got.end(), out.begin(), out.begin() + std::min(pending, out_size));
    }
    r.out = std::move(h.got);
    r.fetch_after_end = h.fetch_after_end;
    return r;
}

Bcj2Streams encode(const Bytes& in) {
    Bcj2Streams st;
    bcj2_encode(in, &st);
    return st;
}

// ---------------------------------------------------------------------------------
// Data shapes

Bytes read_file(const std::filesystem::path& p, size_t limit) {
    std::ifstream f(p, std::ios::binary);
    Bytes b(limit);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(limit));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

void put_le32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Branch opcodes packed closely, with operands mostly inside the data (so they are
// converted), some far outside, some negative, and filler that itself contains opcode
// bytes.  Fed in small blocks, the targets and opcode pairs straddle every border.
Bytes dense_branches(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        for (unsigned k = rng() % 4; k > 0; k--) b.push_back(static_cast<uint8_t>(rng()));
        switch (rng() % 4) {
            case 0: b.push_back(0xE8); break;
            case 1: b.push_back(0xE9); break;
            default: b.push_back(0x0F); b.push_back(static_cast<uint8_t>(0x80 + rng() % 16));
        }
        int32_t rel;
        switch (rng() % 4) {
            case 0: rel = static_cast<int32_t>(rng()); break;                       // anywhere
            case 1: rel = -static_cast<int32_t>(rng() % (b.size() + 8)); break;     // backwards
            default: rel = static_cast<int32_t>(rng() % (n + 16)) - static_cast<int32_t>(b.size());
        }
        put_le32(&b, static_cast<uint32_t>(rel));
    }
    return b;
}

// 32-bit x86 code if the machine has some (the mingw runtime), else 64-bit, else a
// stand-in with call-like patterns.
Bytes x86_code() {
    std::vector<std::filesystem::path> candidates;
    std::error_code ec;
    for (const auto& dir :
         std::filesystem::directory_iterator("/usr/lib/gcc/i686-w64-mingw32", ec))
        candidates.push_back(dir.path() / "libstdc++-6.dll");  // 1.2 MB of code up front
    candidates.push_back("/usr/lib/x86_64-linux-gnu/libc.so.6");
    for (const auto& p : candidates) {
        Bytes b = read_file(p, 128 * 1024);
        if (b.size() == 128 * 1024) return b;
    }
    return dense_branches(128 * 1024, 99);
}

Bytes repeat(std::initializer_list<uint8_t> unit, size_t times) {
    Bytes b;
    for (size_t i = 0; i < times; i++) b.insert(b.end(), unit);
    return b;
}

// Opcodes at every offset within a machine word, the 0F of 0F 8x too, with filler
// between them so that whole opcode-free words are skipped.
Bytes opcodes_at_every_alignment() {
    Bytes b;
    for (unsigned k = 0; k < 64; k++) {
        b.insert(b.end(), k % 17, 0x90);
        if (k % 3 == 0) b.push_back(0x0F), b.push_back(static_cast<uint8_t>(0x80 + k % 16));
        else b.push_back(k % 3 == 1 ? 0xE8 : 0xE9);
        put_le32(&b, static_cast<uint32_t>(-static_cast<int32_t>(b.size())));
    }
    return b;
}

struct Shape {
    const char* name;
    Bytes (*make)();
};

const Shape kShapes[] = {
    {"Empty", [] { return Bytes(); }},
    {"OneE8", [] { return Bytes{0xE8}; }},
    {"OneJcc", [] { return Bytes{0x0F, 0x84}; }},
    {"EndsInE8", [] { return Bytes{0x41, 0x42, 0xE8}; }},
    {"E8ThenThreeBytes", [] { return Bytes{0x90, 0xE8, 0x01, 0x00, 0x00}; }},
    {"E9ThenTwoBytes", [] { return Bytes{0x90, 0x90, 0xE9, 0xFF, 0xFF}; }},
    {"JccThenOneByte", [] { return Bytes{0x0F, 0x85, 0x00}; }},
    {"ConvertedCallAtEnd", [] { return Bytes{0x90, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF}; }},
    {"Random", [] { return random_bytes(64 * 1024, 1); }},
    {"X86Code", x86_code},
    {"DenseBranches", [] { return dense_branches(64 * 1024, 7); }},
    {"ZeroOperandCalls", [] { return repeat({0xE8, 0, 0, 0, 0}, 2000); }},  // all converted
    {"AllE8", [] { return Bytes(4096, 0xE8); }},
    {"OpcodesAtEveryAlignment", opcodes_at_every_alignment},
    {"JccPrefixRuns", [] { return repeat({0x0F, 0x0F, 0x80, 0x0F, 0x8F, 0xE9}, 1000); }},
};

// ---------------------------------------------------------------------------------

class Bcj2RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(Bcj2RoundTrip, DecoderRestoresInputHoweverFed) {
    const Bytes in = GetParam().make();
    const Bcj2Streams st = encode(in);
    EXPECT_EQ(st.main.size() + st.call.size() + st.jump.size(), in.size());
    EXPECT_EQ(st.call.size() % 4, 0u);
    EXPECT_EQ(st.jump.size() % 4, 0u);
    EXPECT_GE(st.selector.size(), 5u);

    // Block patterns (0 = an empty block) paired with output buffer sizes.
    const struct {
        std::vector<size_t> pattern;
        size_t out_size;
    } feeds[] = {
        {{}, 1 << 20}, {{}, 1},         {{1}, 4096},    {{1}, 5},
        {{3, 0, 7, 1, 0, 0, 4096}, 5},  {{3, 0, 7, 1, 0, 0, 4096}, 1 << 20},
        {{4096}, 1},   {{4096, 0}, 4096},
    };
    for (const auto& feed : feeds) {
        DecodeRun r = decode(st, feed.pattern, feed.out_size);
        ASSERT_EQ(r.result, 0u) << "feed #" << (&feed - feeds);
        ASSERT_TRUE(r.out == in) << "feed #" << (&feed - feeds);
        EXPECT_EQ(r.d.out_pos, in.size());
        EXPECT_EQ(r.fetch_after_end, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Bcj2RoundTrip, ::testing::ValuesIn(kShapes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Bcj2, RealCodeIsConverted) {
    const Bcj2Streams st = encode(x86_code());
    // Code has a call about every 30-60 bytes; most of their targets lie inside.
    EXPECT_GT(st.call.size(), 128 * 1024 / 100);
    EXPECT_GT(st.jump.size(), 0u);
}

// Many short inputs over an alphabet of opcode bytes and small operand bytes, so that
// every arrangement of opcodes, operands and stream ends turns up.
TEST(Bcj2, ManyShortOpcodeHeavyInputs) {
    const uint8_t alphabet[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x8F, 0x00, 0x01, 0xFF, 0xFE};
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; round++) {
        Bytes in(rng() % 40);
        for (uint8_t& x : in) x = alphabet[rng() % sizeof alphabet];
        const Bcj2Streams st = encode(in);
        DecodeRun r = decode(st, {1, 0, 2, 5}, 1 + rng() % 6);
        ASSERT_EQ(r.result, 0u);
        ASSERT_EQ(r.out, in) << "round " << round;
    }
}

// The split over pieces gives the streams of the split over the whole, however the input
// is cut: through opcodes, operands and the last four bytes.
TEST(Bcj2, PiecesGiveTheStreamsOfTheWhole) {
    const uint8_t alphabet[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x00, 0x01, 0xFF};
    std::mt19937 rng(7);
    std::vector<Bytes> inputs = {x86_code(), {}};
    for (int round = 0; round < 400; round++) {
        Bytes in(rng() % 64);
        for (uint8_t& x : in) x = alphabet[rng() % sizeof alphabet];
        inputs.push_back(in);
    }
    for (const Bytes& in : inputs) {
        const Bcj2Streams whole = encode(in);
        for (size_t most : {size_t{1}, size_t{3}, size_t{6}, size_t{4096}}) {
            Bcj2Streams st;
            Bcj2Encoder e;
            bcj2_begin(&e, in.size(), &st);
            for (size_t at = 0; at < in.size();) {
                const size_t n = std::min<size_t>(in.size() - at, 1 + rng() % most);
                bcj2_feed(&e, std::span<const uint8_t>(in).subspan(at, n), &st.main);
                at += n;
            }
            bcj2_end(&e, &st.main);
            ASSERT_EQ(st.main, whole.main) << in.size() << " bytes, pieces up to " << most;
            ASSERT_EQ(st.call, whole.call);
            ASSERT_EQ(st.jump, whole.jump);
            ASSERT_EQ(st.selector, whole.selector);
        }
    }
}

// The encoder's output for one in-range call, worked by hand: target 3 + 5 = 8 goes to
// the call stream big-endian; a single 1 bit at probability 1/2 leaves low = 0x7FFFFC00,
// which the five flushing shifts write after the initial 0 byte.
TEST(Bcj2, EncoderKnownAnswer) {
    Bytes in = {0xE8, 0x03, 0x00, 0x00, 0x00};
    in.resize(16, 0x00);
    const Bcj2Streams st = encode(in);
    Bytes main = {0xE8};
    main.resize(12, 0x00);
    EXPECT_EQ(st.main, main);
    EXPECT_EQ(st.call, (Bytes{0x00, 0x00, 0x00, 0x08}));
    EXPECT_TRUE(st.jump.empty());
    EXPECT_EQ(st.selector, (Bytes{0x00, 0x7F, 0xFF, 0xFC, 0x00}));
}

// Hand-made streams the encoder would never produce (its targets stay in range): the
// call's converted operand ends in 0F, so the 85 after it is a conditional jump whose
// bit is decoded too.  Selector 00 BF FF FC 00 holds the bits 1, 1 (then zeros).
TEST(Bcj2, DecoderKnownAnswer) {
    Bcj2Streams st;
    st.main = {0xE8, 0x85, 0x41, 0xE8};
    st.call = {0x0F, 0x12, 0x34, 0x5B};  // 0x0F12345B - (1 + 4) = 0x0F123456
    st.jump = {0x00, 0x00, 0x01, 0x0A};  // 0x10A - (6 + 4) = 0x100
    st.selector = {0x00, 0xBF, 0xFF, 0xFC, 0x00};
    const Bytes want = {0xE8, 0x56, 0x34, 0x12, 0x0F, 0x85, 0x00, 0x01, 0x00, 0x00, 0x41, 0xE8};
    for (size_t out_size : {size_t{1}, size_t{5}, size_t{64}}) {
        DecodeRun r = decode(st, {1, 0, 2}, out_size);
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(r.out, want) << "out_size " << out_size;
    }
}

// Streams cut short read as zeros: no crash, no hang, the main stream fully decoded.
TEST(Bcj2, TruncatedSideStreamsReadAsZero) {
    Bcj2Streams st = encode(dense_branches(16 * 1024, 3));
    st.call.resize(st.call.size() / 2 + 1);
    st.jump.clear();
    st.selector.resize(3);
    DecodeRun r = decode(st, {5, 0, 1}, 100);
    EXPECT_EQ(r.result, 0u);
    EXPECT_GE(r.out.size(), st.main.size());
    EXPECT_EQ(r.fetch_after_end, 0);
}

// 41 E8 <03 00 00 00> 42 ...: output bytes 2..5 are a converted address, the others
// plain.  With out of size k the j-th emit hands over bytes (j-1)k .. jk-1, so its
// failure is reported at the site of byte jk-1.
TEST(Bcj2, FailedEmitReportsSite) {
    Bytes in = {0x41, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x42};
    in.resize(24, 0x43);
    const Bcj2Streams st = encode(in);
    ASSERT_EQ(st.call.size(), 4u);
    for (size_t out_size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}}) {
        for (size_t j = 1; j * out_size <= in.size(); j++) {
            size_t last = j * out_size - 1;
            uint32_t want = last >= 2 && last <= 5 ? BCJ2_FAIL_EMIT_ADDRESS : BCJ2_FAIL_EMIT_PLAIN;
            DecodeRun r = decode(st, {2, 1}, out_size, j);
            EXPECT_EQ(r.result, want) << "out_size " << out_size << ", emit " << j;
            EXPECT_EQ(r.d.out_pos, last + 1) << "out_size " << out_size << ", emit " << j;
            EXPECT_EQ(r.out, Bytes(in.begin(), in.begin() + (j - 1) * out_size));
        }
    }
}

// ---------------------------------------------------------------------------------
// Section writer

TEST(SectionWriter, DictionaryExponent) {
    EXPECT_EQ(section_dict_exponent(0), 16);
    EXPECT_EQ(section_dict_exponent(65536), 16);
    EXPECT_EQ(section_dict_exponent(65537), 17);
    EXPECT_EQ(section_dict_exponent(3u << 20), 22);
    EXPECT_EQ(section_dict_exponent(1u << 25), 25);
    EXPECT_EQ(section_dict_exponent((1u << 25) + 1), 25);
    EXPECT_EQ(section_dict_exponent(uint64_t{1} << 33), 25);
}

TEST(SectionWriter, RejectsForcedExponentOutOfRange) {
    SectionSet s;
    Bytes in(100, 1);
    EXPECT_THROW(write_sections(in, 11, &s), std::invalid_argument);
    EXPECT_THROW(write_sections(in, 31, &s), std::invalid_argument);
}

// Decodes a bare LZMA section (properties 0x5D, dictionary 2^n, known size, no end
// marker) the way the stub does: through a 2^n dictionary window.
Bytes lzma_decode(const Bytes& packed, uint32_t size, int exponent) {
    ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); },
                      [](void*, void* p) { std::free(p); }};
    uint32_t dict = uint32_t{1} << exponent;
    const uint8_t props[5] = {0x5D, static_cast<uint8_t>(dict), static_cast<uint8_t>(dict >> 8),
                              static_cast<uint8_t>(dict >> 16), static_cast<uint8_t>(dict >> 24)};
    CLzmaDec dec;
    LzmaDec_Construct(&dec);
    EXPECT_EQ(LzmaDec_Allocate(&dec, props, 5, &alloc), SZ_OK);
    LzmaDec_Init(&dec);
    Bytes out;
    size_t in_pos = 0;
    ELzmaStatus status{};
    do {
        if (dec.dicPos == dec.dicBufSize) dec.dicPos = 0;
        size_t start = dec.dicPos;
        size_t left = size - out.size();
        size_t want = std::min(dec.dicBufSize - start, left);
        SizeT in_len = packed.size() - in_pos;
        SRes res = LzmaDec_DecodeToDic(&dec, start + want, packed.data() + in_pos, &in_len,
                                       want == left ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
        in_pos += in_len;
        out.insert(out.end(), dec.dic + start, dec.dic + dec.dicPos);
        if (res != SZ_OK || (dec.dicPos == start && in_len == 0 && want != 0)) {
            ADD_FAILURE() << "LZMA decoding stopped: " << res;
            break;
        }
    } while (out.size() < size);
    EXPECT_TRUE(status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK ||
                status == LZMA_STATUS_FINISHED_WITH_MARK)
        << status;
    EXPECT_EQ(in_pos, packed.size());
    LzmaDec_Free(&dec, &alloc);
    return out;
}

// 2 MB the way installers look: code and noise, copies of them at long distances, and
// long zero-filled stretches (cheap for level-9 LZMA, which keeps the test fast).
Bytes package_like_stream() {
    Bytes code = x86_code();
    code.resize(std::min<size_t>(code.size(), 64 * 1024));
    Bytes base = code;
    Bytes noise = random_bytes(16 * 1024, 5);
    base.insert(base.end(), noise.begin(), noise.end());
    std::mt19937 rng(11);
    Bytes s = base;
    while (s.size() < 2 * 1024 * 1024) {
        s.resize(s.size() + 200 * 1024 + rng() % 4096, 0x00);
        size_t len = 8 * 1024 + rng() % (24 * 1024);
        size_t from = rng() % (base.size() - len);
        s.insert(s.end(), base.begin() + from, base.begin() + from + len);
        s[s.size() - 1 - rng() % len] ^= 0x5A;
    }
    return s;
}

struct ProgressLog {
    std::thread::id caller;
    uint64_t last_done = 0;
    uint64_t total = 0;
    int calls = 0;
    bool ok = true;
};

void log_progress(void* opaque, uint64_t done, uint64_t total) {
    ProgressLog* p = static_cast<ProgressLog*>(opaque);
    p->ok = p->ok && std::this_thread::get_id() == p->caller && done >= p->last_done &&
            done <= total && (p->calls == 0 || total == p->total);
    p->last_done = done;
    p->total = total;
    p->calls++;
}

Bytes unpack(const SectionSet& s) {
    Bcj2Streams st;
    Bytes* parts[3] = {&st.main, &st.call, &st.jump};
    for (unsigned i = 0; i < 3; i++)
        *parts[i] = lzma_decode(s.packed[i], s.unpacked[i], s.dict_exponent[i]);
    st.selector = s.packed[3];
    DecodeRun r = decode(st, {65536, 0, 1000}, 1 << 20);
    EXPECT_EQ(r.result, 0u);
    return r.out;
}

TEST(SectionWriter, SectionsDecodeToStream) {
    const Bytes in = package_like_stream();
    SectionSet s;
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    write_sections(in, 0, &s, log_progress, &log);

    const Bcj2Streams st = encode(in);
    EXPECT_EQ(s.unpacked[0], st.main.size());
    EXPECT_EQ(s.unpacked[1], st.call.size());
    EXPECT_EQ(s.unpacked[2], st.jump.size());
    EXPECT_EQ(s.unpacked[3], st.selector.size());
    EXPECT_EQ(s.packed[3], st.selector);
    EXPECT_EQ(s.dict_exponent[0], section_dict_exponent(st.main.size()));
    EXPECT_EQ(s.dict_exponent[1], section_dict_exponent(st.call.size()));
    EXPECT_EQ(s.dict_exponent[2], section_dict_exponent(st.jump.size()));
    EXPECT_GT(st.call.size(), 0u);
    EXPECT_LT(s.packed[0].size(), in.size() / 4);

    EXPECT_TRUE(log.ok);
    EXPECT_GE(log.calls, 2);
    EXPECT_EQ(log.total, in.size());
    EXPECT_EQ(log.last_done, log.total);

    EXPECT_TRUE(unpack(s) == in);
}

// A stream handed over in pieces of odd sizes.
struct PieceSource {
    const Bytes* bytes;
    size_t at = 0;
    std::mt19937 rng{3};
    size_t fail_at = SIZE_MAX; // gives up with a reason once this much is out
};
bool next_piece(void* opaque, std::span<const uint8_t>* piece, std::string* error) {
    auto* s = static_cast<PieceSource*>(opaque);
    if (s->at >= s->fail_at) {
        *error = "in.bin: cannot be read: Input/output error";
        return false;
    }
    if (s->at == s->bytes->size()) return false;
    const size_t n = std::min<size_t>(s->bytes->size() - s->at, 1 + s->rng() % (300 * 1024));
    *piece = std::span<const uint8_t>(*s->bytes).subspan(s->at, n);
    s->at += n;
    return true;
}

// The split beside the encoder, over pieces, gives each section exactly as it is made
// of the whole stream at once; the encoder starts before the split ends (the dictionary
// is certain once half of it has come).  A source that fails ends it with its reason, and
// one that gives too little is not taken for the whole.
TEST(SectionWriter, PiecesGiveTheSectionsOfTheWholeStream) {
    const Bytes in = package_like_stream();
    LzmaSettings lzma;
    lzma.max_dict_exponent = 18;
    lzma.optimal = false;
    const Bcj2Streams st = encode(in);
    const Bytes* parts[3] = {&st.main, &st.call, &st.jump};
    PieceSource pieces{&in};
    SectionSet s;
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    write_sections_from({next_piece, &pieces, in.size()}, 0, &s, log_progress, &log, lzma);
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Bytes want;
        const int exponent = section_dict_exponent(parts[i]->size(), lzma.max_dict_exponent);
        ASSERT_EQ(encode_lzma_section(*parts[i], exponent, lzma, &want), SZ_OK);
        EXPECT_EQ(s.dict_exponent[i], exponent);
        EXPECT_EQ(s.unpacked[i], parts[i]->size());
        EXPECT_TRUE(s.packed[i] == want);
    }
    EXPECT_EQ(s.packed[3], st.selector);
    EXPECT_TRUE(log.ok);
    EXPECT_EQ(log.last_done, in.size());

    PieceSource failing{&in};
    failing.fail_at = in.size() / 2;
    try {
        write_sections_from({next_piece, &failing, in.size()}, 0, &s, nullptr, nullptr, lzma);
        ADD_FAILURE() << "a failed source went unnoticed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "in.bin: cannot be read: Input/output error");
    }
    PieceSource short_one{&in};
    EXPECT_THROW(write_sections_from({next_piece, &short_one, in.size() + 1}, 0, &s, nullptr, nullptr, lzma),
                 std::runtime_error);
}

// The main section goes through the SDK's memory encoder; it writes the very bytes of
// the stream interface that encode_lzma_section drives, whatever the size and settings.
TEST(SectionWriter, MemoryEncoderWritesTheStreamEncodersBytes) {
    const Bytes big = package_like_stream();
    const Bytes inputs[] = {{}, Bytes(1, 0xE8), random_bytes(100, 1), x86_code(), big};
    LzmaSettings fast;
    fast.max_dict_exponent = 20;
    fast.fast_bytes = 32;
    fast.binary_tree = false;
    fast.optimal = false;
    for (const LzmaSettings& lzma : {LzmaSettings{}, fast}) {
        for (const Bytes& in : inputs) {
            SCOPED_TRACE(in.size());
            SectionSet s;
            write_sections(in, 0, &s, nullptr, nullptr, lzma);
            const Bcj2Streams st = encode(in);
            Bytes want;
            ASSERT_EQ(encode_lzma_section(st.main, s.dict_exponent[0], lzma, &want), SZ_OK);
            EXPECT_TRUE(s.packed[0] == want);
        }
    }
}

// A forced small dictionary: the window wraps many times while decoding.
TEST(SectionWriter, ForcedMainExponent) {
    Bytes in = dense_branches(100 * 1024, 21);
    Bytes again(in.begin(), in.begin() + 40 * 1024);
    in.insert(in.end(), again.begin(), again.end());
    SectionSet s;
    write_sections(in, 16, &s);
    EXPECT_EQ(s.dict_exponent[0], 16);
    EXPECT_TRUE(unpack(s) == in);
}

TEST(SectionWriter, EmptyStream) {
    SectionSet s;
    write_sections({}, 0, &s);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(s.unpacked[i], 0u);
        EXPECT_EQ(s.dict_exponent[i], 16);
    }
    EXPECT_EQ(s.unpacked[3], 5u);
    EXPECT_TRUE(unpack(s).empty());
}

}  // namespace
