// The LZMA encoder with its match finder on a thread of its own (builder/lzma/LzFindMt.h)
// must write the very bytes of the single-thread encoder: over a table of inputs (text,
// code-like binary, incompressible, runs of one byte, tiny, several times the dictionary)
// and settings (the level table's binary-tree rows, a small dictionary whose window moves
// often, the longest fast bytes), from memory and from a stream that hands its bytes out
// in ragged pieces; and it must stop cleanly when the encoder stops early.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "LzmaEnc.h"
#include "builder/host/build_pool.h"
#include "builder/package/pack_levels.h"
#include "builder/package/section_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

ISzAlloc g_alloc = {[](void*, size_t n) { return std::malloc(n); }, [](void*, void* p) { std::free(p); }};

// Words drawn from a small vocabulary with a skewed distribution: matches of every length
// at every distance.
Bytes text(size_t size, unsigned seed) {
    static const char* const words[] = {"the ", "package ", "stream ", "of ", "and ", "LZMA ", "match ",
                                        "finder ", "window\n", "dictionary ", "a ", "to ", "is ", "encoder, "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        const char* w = words[(rng() % 14) * (rng() % 14) / 14];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    b.resize(size);
    return b;
}

// Instruction-like bytes with repeated blocks copied from far back, some of them changed.
Bytes binary(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < size) {
        if (b.size() > 4096 && rng() % 3 == 0) {
            const size_t len = 16 + rng() % 2048;
            const size_t from = rng() % (b.size() - 1024);
            for (size_t i = 0; i < len && b.size() < size; i++) b.push_back(b[from + i % 1024]);
            if (!b.empty()) b[b.size() - 1 - rng() % std::min<size_t>(len, b.size())] ^= 0x10;
        } else {
            for (int i = 0; i < 64 && b.size() < size; i++) b.push_back(static_cast<uint8_t>((rng() % 7) * 0x11 + (i & 3)));
        }
    }
    b.resize(size);
    return b;
}

Bytes noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// Long runs: every match is as long as the encoder allows, where the count of bytes
// left decides what it does.
Bytes runs(size_t size) {
    Bytes b(size, 0);
    for (size_t i = 0; i < size; i += 100000) b[i] = 0x41;
    return b;
}

struct Settings {
    int exponent;
    LzmaSettings lzma;
};

CLzmaEncProps props_of(const Settings& s, int threads) {
    CLzmaEncProps p;
    LzmaEncProps_Init(&p);
    p.dictSize = uint32_t{1} << s.exponent;
    p.lc = 3;
    p.lp = 0;
    p.pb = 2;
    p.algo = s.lzma.optimal ? 1 : 0;
    p.fb = s.lzma.fast_bytes;
    p.btMode = s.lzma.binary_tree ? 1 : 0;
    p.numHashBytes = 4;
    p.mc = s.lzma.match_cycles;
    p.writeEndMark = 0;
    p.numThreads = threads;
    return p;
}

SRes encode_memory(const Bytes& in, const Settings& s, int threads, Bytes* out, size_t room = 0) {
    out->assign(room != 0 ? room : in.size() + in.size() / 8 + 4096, 0);
    CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
    const CLzmaEncProps p = props_of(s, threads);
    SRes r = LzmaEnc_SetProps(enc, &p);
    SizeT len = out->size();
    if (r == SZ_OK) r = LzmaEnc_MemEncode(enc, out->data(), &len, in.data(), in.size(), 0, nullptr, &g_alloc, &g_alloc);
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    out->resize(len);
    return r;
}

// A stream that hands out at most the next size of a cycle, 1 byte to 300 KB: the match
// finder then reads at other places than the ends of its window.
struct RaggedIn {
    ISeqInStream vt;
    const Bytes* data;
    size_t at;
    unsigned turn;
};
SRes ragged_read(void* p, void* buf, size_t* size) {
    static const size_t sizes[] = {1, 7, 4096, 300000, 513, 65536, 2};
    RaggedIn* in = static_cast<RaggedIn*>(p);
    size_t n = std::min({*size, sizes[in->turn++ % 7], in->data->size() - in->at});
    std::copy(in->data->begin() + in->at, in->data->begin() + in->at + n, static_cast<uint8_t*>(buf));
    in->at += n;
    *size = n;
    return SZ_OK;
}

struct VectorOut {
    ISeqOutStream vt;
    Bytes* out;
};
size_t vector_write(void* p, const void* buf, size_t size) {
    VectorOut* o = static_cast<VectorOut*>(p);
    o->out->insert(o->out->end(), static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + size);
    return size;
}

SRes encode_stream(const Bytes& in, const Settings& s, int threads, Bytes* out) {
    out->clear();
    RaggedIn src = {{ragged_read}, &in, 0, 0};
    VectorOut dst = {{vector_write}, out};
    CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
    const CLzmaEncProps p = props_of(s, threads);
    SRes r = LzmaEnc_SetProps(enc, &p);
    if (r == SZ_OK) r = LzmaEnc_Encode(enc, &dst.vt, &src.vt, nullptr, &g_alloc, &g_alloc);
    LzmaEnc_Destroy(enc, &g_alloc, &g_alloc);
    return r;
}

struct Input {
    const char* name;
    Bytes data;
};

std::vector<Input> inputs() {
    return {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"five bytes", {1, 2, 3, 1, 2}},
        {"300 bytes of text", text(300, 1)},
        {"text", text(300 * 1024, 2)},
        {"binary", binary(300 * 1024, 3)},
        {"incompressible", noise(200 * 1024, 4)},
        {"runs", runs(200 * 1024)},
        // Several windows of a 64 KiB dictionary; the stream's window moves twice.
        {"mixed, beyond the dictionary", [] {
             Bytes b = text(400 * 1024, 5);
             const Bytes c = binary(300 * 1024, 6), n = noise(100 * 1024, 7);
             b.insert(b.end(), c.begin(), c.end());
             b.insert(b.end(), n.begin(), n.end());
             b.insert(b.end(), b.begin(), b.begin() + 300 * 1024);
             return b;
         }()},
    };
}

std::vector<Settings> settings() {
    std::vector<Settings> all;
    for (int level : {5, 9}) all.push_back({20, pack_level(level).lzma});
    all.push_back({16, pack_level(5).lzma});                  // the window moves
    all.push_back({16, LzmaSettings{16, 273, true, true, 0}}); // the most look-ahead
    all.push_back({18, LzmaSettings{18, 5, true, true, 4}});   // fewest fast bytes, few cycles
    return all;
}

TEST(ThreadedMatchFinder, WritesTheSingleThreadBytes) {
    for (const Input& in : inputs()) {
        for (const Settings& s : settings()) {
            SCOPED_TRACE(std::string(in.name) + ", dictionary 2^" + std::to_string(s.exponent) + ", fast bytes " +
                         std::to_string(s.lzma.fast_bytes));
            Bytes one, from_memory, from_stream;
            ASSERT_EQ(encode_memory(in.data, s, 1, &one), SZ_OK);
            ASSERT_EQ(encode_memory(in.data, s, 2, &from_memory), SZ_OK);
            ASSERT_EQ(encode_stream(in.data, s, 2, &from_stream), SZ_OK);
            EXPECT_TRUE(from_memory == one);
            EXPECT_TRUE(from_stream == one);
        }
    }
}

// An encoder that runs out of room stops while the finder is ahead of it (or waits for
// room in its ring): the finder's thread must end, with nothing leaked.
TEST(ThreadedMatchFinder, StopsWithTheEncoder) {
    const Bytes in = binary(2 << 20, 8);
    const Settings s = {20, pack_level(5).lzma};
    for (size_t room : {size_t{16}, size_t{4096}, size_t{100000}}) {
        Bytes out;
        EXPECT_EQ(encode_memory(in, s, 2, &out, room), SZ_ERROR_OUTPUT_EOF) << room;
    }
}

// The section writer's switch: a budget of one thread keeps the finder on the encoder's
// thread, and either way the sections are the same, from memory and from pieces.
TEST(ThreadedMatchFinder, SectionsAlikeForEveryBudget) {
    Bytes stream = binary(900 * 1024, 9);
    const Bytes t = text(400 * 1024, 10);
    stream.insert(stream.end(), t.begin(), t.end());
    struct Pieces {
        const Bytes* stream;
        size_t at = 0;
    };
    const auto sections = [&](unsigned budget, bool in_pieces) {
        build_pool_set_threads(budget);
        SectionSet s;
        if (!in_pieces) {
            write_sections(stream, 16, &s);
        } else {
            Pieces p{&stream};
            const StreamSource source = {
                [](void* o, std::span<const uint8_t>* piece, std::string*) {
                    Pieces* q = static_cast<Pieces*>(o);
                    if (q->at == q->stream->size()) return false;
                    const size_t n = std::min<size_t>(77777, q->stream->size() - q->at);
                    *piece = std::span<const uint8_t>(q->stream->data() + q->at, n);
                    q->at += n;
                    return true;
                },
                &p, stream.size()};
            write_sections_from(source, 16, &s);
        }
        build_pool_set_threads(0);
        return s;
    };
    const SectionSet one = sections(1, false);
    for (bool in_pieces : {false, true}) {
        const SectionSet many = sections(4, in_pieces);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_TRUE(many.packed[i] == one.packed[i]) << "section " << i << (in_pieces ? ", in pieces" : "");
            EXPECT_EQ(many.unpacked[i], one.unpacked[i]);
        }
    }
}

} // namespace
