// Tests for the tuned deflate encoder: every recorded zlib 1.2.1 vector must
// come out byte for byte, and each extra control must show its effect in the
// decoded symbol stream.  Every output is also inflated with the system zlib.
#include "stages/deflate/tuned_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/sha256.h"
#include "../support/vectors.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct EncodeParams {
    int level = 6;
    int window_bits = 15;
    int mem_level = 8;
    int strategy = 0;
    size_t step = 0;
    int flush = kTunedNoFlush;
    uint32_t min_match = 3;
    uint8_t truncate_blocks = 0;
    uint32_t end_match_distance = 0;
};

struct Encoded {
    Bytes out;
    std::string error;  // empty if every call behaved as the vectors require
};

// The vectors' call sequence: input in pieces of `step` bytes (all at once
// for 0), each followed by deflate(flush), then deflate(finish), with one
// output buffer of 2 * len + 1024 bytes.  Every flush call must consume its
// input and the finish must end the stream.  Safe to run on several threads.
Encoded encode_checked(const Bytes& in, const EncodeParams& p) {
    Encoded e;
    std::ostringstream err;
    e.out.resize(in.size() * 2 + 1024);
    TunedStream strm;
    if (int rc = tuned_deflate_init(&strm, p.level, 8, p.window_bits, p.mem_level, p.strategy, p.truncate_blocks,
                                    p.end_match_distance);
        rc != kTunedOk) {
        e.error = "init returned " + std::to_string(rc);
        return e;
    }
    strm.next_out = e.out.data();
    strm.avail_out = static_cast<uint32_t>(e.out.size());

    auto feed = [&](size_t from, size_t n) {
        strm.next_in = in.data() + from;
        strm.avail_in = static_cast<uint32_t>(n);
        int rc = tuned_deflate(&strm, p.flush, p.min_match);
        // A repeated flush with no new input has nothing to do, as in zlib.
        if (rc != kTunedOk && rc != kTunedBufError) err << "deflate returned " << rc << "; ";
        if (strm.avail_in != 0) err << "input left over; ";
    };
    if (p.step == 0) {
        feed(0, in.size());
    } else {
        size_t len = in.size();
        size_t s = std::min(p.step, len);
        size_t done = 0;
        while (done + s < len) {
            feed(done, s);
            done += s;
            s = std::min(p.step, len - done);
        }
        feed(done, s);
    }
    if (int rc = tuned_deflate(&strm, kTunedFinish, p.min_match); rc != kTunedStreamEnd) {
        err << "finish returned " << rc << "; ";
    }
    if (strm.total_in != in.size()) err << "total_in " << strm.total_in << "; ";
    e.out.resize(static_cast<size_t>(strm.total_out));
    if (int rc = tuned_deflate_end(&strm); rc != kTunedOk) err << "end returned " << rc << "; ";
    e.error = err.str();
    return e;
}

Bytes encode(const Bytes& in, const EncodeParams& p) {
    Encoded e = encode_checked(in, p);
    EXPECT_EQ(e.error, "");
    return std::move(e.out);
}

// True if the system zlib inflates `comp` to exactly `expect` and nothing
// is left over.
bool inflates_to(const Bytes& comp, const Bytes& expect, int window_bits) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return false;
    Bytes out(expect.size() + 1);
    z.next_in = const_cast<Bytef*>(comp.data());
    z.avail_in = static_cast<uInt>(comp.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == expect.size() &&
              std::equal(expect.begin(), expect.end(), out.begin());
    inflateEnd(&z);
    return ok;
}

// --- A symbol-level decoder for raw deflate, to look at what the encoder
// chose rather than only at what it means.

struct Symbol {
    uint32_t length = 0;  // 0 for a literal
    uint32_t distance = 0;
    uint8_t literal = 0;
};

struct Block {
    int type = 0;  // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    size_t stored_len = 0;
    std::vector<Symbol> symbols;  // without the end-of-block code
};

struct BitReader {
    const Bytes& data;
    size_t pos = 0;
    uint32_t buf = 0;
    int count = 0;
    bool failed = false;

    uint32_t bits(int n) {
        while (count < n) {
            if (pos >= data.size()) { failed = true; return 0; }
            buf |= uint32_t(data[pos++]) << count;
            count += 8;
        }
        uint32_t v = buf & ((1u << n) - 1);
        buf >>= n;
        count -= n;
        return v;
    }
};

struct Huffman {
    uint16_t count[16] = {};
    uint16_t symbol[320] = {};
};

void build_huffman(Huffman& h, const uint16_t* lengths, int n) {
    for (auto& c : h.count) c = 0;
    for (int i = 0; i < n; i++) h.count[lengths[i]]++;
    uint16_t offs[16] = {};
    for (int len = 1; len < 15; len++) offs[len + 1] = uint16_t(offs[len] + h.count[len]);
    for (int i = 0; i < n; i++) if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = uint16_t(i);
}

int decode_symbol(BitReader& br, const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; len++) {
        code |= int(br.bits(1));
        int c = h.count[len];
        if (code - c < first) return h.symbol[index + (code - first)];
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    br.failed = true;
    return -1;
}

constexpr uint16_t kLenBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Decodes a raw deflate stream into its blocks; returns false if it is
// malformed.
bool decode_blocks(const Bytes& raw, std::vector<Block>& blocks) {
    BitReader br{raw};
    for (;;) {
        Block b;
        b.final = br.bits(1) != 0;
        b.type = int(br.bits(2));
        if (b.type == 0) {
            br.buf = 0;
            br.count = 0;
            if (br.pos + 4 > raw.size()) return false;
            uint32_t len = raw[br.pos] | (raw[br.pos + 1] << 8);
            br.pos += 4 + len;
            b.stored_len = len;
        } else if (b.type == 1 || b.type == 2) {
            Huffman lit, dist;
            uint16_t lengths[320] = {};
            if (b.type == 1) {
                int i = 0;
                for (; i < 144; i++) lengths[i] = 8;
                for (; i < 256; i++) lengths[i] = 9;
                for (; i < 280; i++) lengths[i] = 7;
                for (; i < 288; i++) lengths[i] = 8;
                build_huffman(lit, lengths, 288);
                for (i = 0; i < 30; i++) lengths[i] = 5;
                build_huffman(dist, lengths, 30);
            } else {
                int nlen = int(br.bits(5)) + 257, ndist = int(br.bits(5)) + 1, ncode = int(br.bits(4)) + 4;
                static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                uint16_t cl[19] = {};
                for (int i = 0; i < ncode; i++) cl[order[i]] = uint16_t(br.bits(3));
                Huffman clh;
                build_huffman(clh, cl, 19);
                int i = 0;
                while (i < nlen + ndist && !br.failed) {
                    int sym = decode_symbol(br, clh);
                    if (sym < 16) { lengths[i++] = uint16_t(sym); continue; }
                    int rep = 0;
                    uint16_t val = 0;
                    if (sym == 16) { if (i == 0) return false; val = lengths[i - 1]; rep = 3 + int(br.bits(2)); }
                    else if (sym == 17) rep = 3 + int(br.bits(3));
                    else rep = 11 + int(br.bits(7));
                    if (i + rep > nlen + ndist) return false;
                    while (rep--) lengths[i++] = val;
                }
                build_huffman(lit, lengths, nlen);
                build_huffman(dist, lengths + nlen, ndist);
            }
            for (;;) {
                int sym = decode_symbol(br, lit);
                if (br.failed || sym < 0) return false;
                if (sym == 256) break;
                Symbol s;
                if (sym < 256) {
                    s.literal = uint8_t(sym);
                } else {
                    sym -= 257;
                    if (sym >= 29) return false;
                    s.length = kLenBase[sym] + br.bits(kLenExtra[sym]);
                    int d = decode_symbol(br, dist);
                    if (d < 0 || d >= 30) return false;
                    s.distance = kDistBase[d] + br.bits(kDistExtra[d]);
                }
                b.symbols.push_back(s);
            }
        } else {
            return false;
        }
        if (br.failed) return false;
        bool last = b.final;
        blocks.push_back(std::move(b));
        if (last) return true;
    }
}

// The generator the vectors use: x = x * 1103515245 + 12345, byte = x >> 16.
Bytes lcg_bytes(uint32_t seed, size_t n) {
    Bytes out(n);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

// Literal runs interleaved with long copies of earlier data: few matches,
// but they cover most of the input.
Bytes sparse_long_matches(size_t n) {
    Bytes out = lcg_bytes(7, 4000);
    Bytes noise = lcg_bytes(11, n);
    size_t k = 0;
    while (out.size() < n) {
        out.insert(out.end(), noise.begin() + long(k), noise.begin() + long(k + 100));
        k += 100;
        size_t src = out.size() - 3000;
        for (size_t i = 0; i < 250; i++) out.push_back(out[src + i]);
    }
    out.resize(n);
    return out;
}

struct VectorRow {
    std::string input;
    EncodeParams params;
    size_t out_len = 0;
    std::string sha;
};

std::vector<VectorRow> load_rows(const fs::path& tsv) {
    std::vector<VectorRow> rows;
    std::ifstream f(tsv);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        std::istringstream ls(line);
        VectorRow r;
        ls >> r.input >> r.params.level >> r.params.window_bits >> r.params.mem_level >> r.params.strategy >>
            r.params.step >> r.params.flush >> r.out_len >> r.sha;
        rows.push_back(r);
    }
    return rows;
}

std::string describe(const VectorRow& r) {
    std::ostringstream os;
    os << r.input << " level " << r.params.level << " wbits " << r.params.window_bits << " mem " << r.params.mem_level
       << " strategy " << r.params.strategy << " step " << r.params.step << " flush " << r.params.flush;
    return os.str();
}

TEST(TunedDeflate, MatchesEveryZlib121Vector) {
    TROV_REQUIRE_VECTORS("zlib-1.2.1.tsv");
    const fs::path dir = testsupport::vectors_dir();
    const fs::path tsv = dir / "zlib-1.2.1.tsv";

    std::vector<VectorRow> rows = load_rows(tsv);
    ASSERT_GT(rows.size(), 2000u);
    std::map<std::string, Bytes> inputs;
    for (const VectorRow& r : rows) {
        if (!inputs.count(r.input)) inputs.emplace(r.input, read_file(dir / "inputs" / r.input));
    }

    struct Outcome {
        std::string error;
        size_t out_len = 0;
        bool same = false;
        bool inflates = false;
    };
    std::vector<Outcome> outcomes(rows.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < rows.size();) {
            const VectorRow& r = rows[i];
            const Bytes& in = inputs.at(r.input);
            Encoded e = encode_checked(in, r.params);
            Outcome& o = outcomes[i];
            o.error = e.error;
            o.out_len = e.out.size();
            o.same = e.out.size() == r.out_len && testsupport::sha256_hex(e.out) == r.sha;
            // zlib 1.2.1 runs window bits 8 as 9, and says so in the header.
            int wbits = r.params.window_bits == 8 ? 9 : r.params.window_bits == -8 ? -9 : r.params.window_bits;
            o.inflates = inflates_to(e.out, in, wbits);
        }
    };
    // The rows are independent and the encoder has no shared state.
    unsigned n_threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n_threads; t++) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    size_t matched = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        const VectorRow& r = rows[i];
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.error, "") << describe(r);
        EXPECT_TRUE(o.same) << describe(r) << ": got " << o.out_len << " bytes, want " << r.out_len;
        EXPECT_TRUE(o.inflates) << describe(r);
        if (o.same) matched++;
    }
    EXPECT_EQ(matched, rows.size());
    std::printf("[ vectors  ] %zu of %zu rows match\n", matched, rows.size());
}

std::vector<Symbol> all_symbols(const Bytes& raw) {
    std::vector<Block> blocks;
    EXPECT_TRUE(decode_blocks(raw, blocks));
    std::vector<Symbol> all;
    for (const Block& b : blocks) all.insert(all.end(), b.symbols.begin(), b.symbols.end());
    return all;
}

// Filler without any repeated 3-byte string: counter values as a high byte
// (128..255) and a low byte (0..127), starting at `from`; two fillers from
// disjoint counter ranges share no 3-byte string either.
Bytes unique_filler(uint32_t from, size_t n) {
    Bytes out;
    for (uint32_t i = from; out.size() < n; i++) {
        out.push_back(uint8_t(0x80 | (i >> 7)));
        out.push_back(uint8_t(i & 0x7f));
    }
    out.resize(n);
    return out;
}

TEST(TunedDeflate, MinMatchFourLeavesNoThreeByteMatch) {
    Bytes text;
    for (int i = 0; i < 400; i++) {
        text.insert(text.end(), {'t', 'h', 'e', ' '});
        for (uint8_t c : lcg_bytes(uint32_t(i), 6)) text.push_back(uint8_t('a' + c % 26));
    }
    // Ends in a 3-byte string whose earlier copy goes on with zeros, like the
    // unused window behind the input: the search sees a longer match there
    // and has to cut it to the 3 bytes left, which is then too short.
    // (Position 0 is never a match candidate, hence the lead byte.)
    Bytes tail(4 + 20, 0);
    tail[0] = '.';
    tail[1] = 'x';
    tail[2] = 'y';
    tail[3] = 'z';
    Bytes filler = unique_filler(0, 300);
    tail.insert(tail.end(), filler.begin(), filler.end());
    tail.insert(tail.end(), {'x', 'y', 'z'});

    // Runs of four: the run-length strategy codes each as a literal and a
    // 3-byte match at distance 1.
    Bytes runs;
    Bytes gaps = unique_filler(0, 600);
    for (size_t i = 0; i < 300; i++) {
        runs.insert(runs.end(), 4, uint8_t('a' + i % 26));
        runs.insert(runs.end(), gaps.begin() + long(2 * i), gaps.begin() + long(2 * i + 2));
    }
    // A final run of zeros continues into the zeroed window behind the
    // input, so the run found is longer than the 3 bytes left.
    runs.resize(runs.size() + 4, 0);

    struct Case { const Bytes* in; int strategy; };
    for (Case c : {Case{&text, 0}, Case{&tail, 0}, Case{&runs, 3}}) {
        const Bytes* in = c.in;
        for (int level : {1, 3, 4, 6, 9}) {
            for (uint32_t min_match : {3u, 4u}) {
                EncodeParams p;
                p.level = level;
                p.window_bits = -15;
                p.strategy = c.strategy;
                p.min_match = min_match;
                Bytes out = encode(*in, p);
                ASSERT_TRUE(inflates_to(out, *in, -15)) << "level " << level;
                size_t threes = 0, matches = 0;
                for (const Symbol& s : all_symbols(out)) {
                    if (s.length != 0) matches++;
                    if (s.length == 3) threes++;
                }
                if (min_match == 4) {
                    EXPECT_EQ(threes, 0u) << "level " << level;
                } else {
                    EXPECT_GT(threes, 0u) << "level " << level;  // the input does offer them
                }
                if (in == &text) {
                    EXPECT_GT(matches, threes);
                }
            }
        }
    }
}

TEST(TunedDeflate, LazyLevelsDropThreeByteMatchesBeyond4096) {
    const Bytes token = {1, 2, 3};
    for (uint32_t distance : {4096u, 4097u}) {
        Bytes in = {0xee};  // position 0 is never a match candidate
        in.insert(in.end(), token.begin(), token.end());
        Bytes gap = unique_filler(0, distance - 3);
        in.insert(in.end(), gap.begin(), gap.end());
        in.insert(in.end(), token.begin(), token.end());
        Bytes after = unique_filler(8000, 100);
        in.insert(in.end(), after.begin(), after.end());

        for (int level : {1, 6}) {
            EncodeParams p;
            p.level = level;
            p.window_bits = -15;
            Bytes out = encode(in, p);
            ASSERT_TRUE(inflates_to(out, in, -15));
            std::vector<Symbol> matches;
            for (const Symbol& s : all_symbols(out)) {
                if (s.length != 0) matches.push_back(s);
            }
            bool kept = level == 1 || distance <= 4096;  // only the lazy levels apply the limit
            ASSERT_EQ(matches.size(), kept ? 1u : 0u) << "level " << level << " distance " << distance;
            if (kept) {
                EXPECT_EQ(matches[0].length, 3u);
                EXPECT_EQ(matches[0].distance, distance);
            }
        }
    }
}

TEST(TunedDeflate, EndMatchDistanceRedirectsTheFinalMatch) {
    // Period 500, so a copy from 1000 back is just as valid.  The search
    // itself ends on 500 (lazy levels, whose chains hold every position) or
    // on a first-period copy (level 1, which does not hash inside long
    // matches), never on 1000.
    constexpr uint32_t kRedirect = 1000;
    Bytes period = lcg_bytes(3, 500);
    Bytes in;
    for (int i = 0; i < 8; i++) in.insert(in.end(), period.begin(), period.end());

    auto symbols_of = [&](const EncodeParams& p) {
        Bytes out = encode(in, p);
        EXPECT_TRUE(inflates_to(out, in, -15)) << "level " << p.level;
        std::vector<Block> blocks;
        EXPECT_TRUE(decode_blocks(out, blocks));
        std::vector<Symbol> all;
        size_t covered = 0;
        for (const Block& b : blocks) {
            for (const Symbol& s : b.symbols) {
                covered += s.length != 0 ? s.length : 1;
                all.push_back(s);
            }
        }
        EXPECT_EQ(covered, in.size());
        return all;
    };
    for (int level : {1, 6, 9}) {
        EncodeParams p;
        p.level = level;
        p.window_bits = -15;
        std::vector<Symbol> plain = symbols_of(p);
        p.end_match_distance = kRedirect;
        std::vector<Symbol> tuned = symbols_of(p);

        ASSERT_FALSE(plain.empty());
        ASSERT_GT(plain.back().length, 0u) << "input should end inside a match";
        EXPECT_EQ(plain.back().distance % 500, 0u);
        EXPECT_NE(plain.back().distance, kRedirect);
        ASSERT_EQ(tuned.size(), plain.size()) << "level " << level;
        EXPECT_EQ(tuned.back().length, plain.back().length);
        EXPECT_EQ(tuned.back().distance, kRedirect) << "level " << level;
        // Everything before the final match is untouched.
        for (size_t i = 0; i + 1 < plain.size(); i++) {
            EXPECT_EQ(tuned[i].length, plain[i].length) << "level " << level << " symbol " << i;
            EXPECT_EQ(tuned[i].distance, plain[i].distance) << "level " << level << " symbol " << i;
            EXPECT_EQ(tuned[i].literal, plain[i].literal) << "level " << level << " symbol " << i;
        }
    }
}

TEST(TunedDeflate, TruncateBlocksEndsBlocksEvery4096Symbols) {
    Bytes in = sparse_long_matches(400000);
    for (int level : {1, 6}) {
        size_t plain_blocks = 0;
        for (uint8_t truncate : {uint8_t(0), uint8_t(1)}) {
            EncodeParams p;
            p.level = level;
            p.window_bits = -15;
            p.truncate_blocks = truncate;
            Bytes out = encode(in, p);
            ASSERT_TRUE(inflates_to(out, in, -15));
            std::vector<Block> blocks;
            ASSERT_TRUE(decode_blocks(out, blocks));
            ASSERT_GT(blocks.size(), 3u);
            size_t exactly_4096 = 0;
            for (size_t i = 0; i + 1 < blocks.size(); i++) {
                if (blocks[i].symbols.size() == 4096) exactly_4096++;
                ASSERT_NE(blocks[i].type, 0) << "block " << i;
                size_t n = blocks[i].symbols.size();
                if (truncate) {
                    EXPECT_EQ(n % 4096, 0u) << "level " << level << " block " << i << ": " << n;
                } else {
                    EXPECT_EQ(n, 16383u) << "level " << level << " block " << i;
                }
            }
            if (truncate) {
                // The literal-only start runs past the first check; after
                // that the sparse matches end nearly every 4096 symbols.
                EXPECT_GT(blocks.size(), 3 * plain_blocks) << "level " << level;
                EXPECT_GT(exactly_4096, blocks.size() / 2) << "level " << level;
            } else {
                plain_blocks = blocks.size();
            }
        }
    }
}

TEST(TunedDeflate, TruncateBlocksKeepsIncompressibleDataUnchanged) {
    // Literal-only data never passes the test, so the flag changes nothing.
    Bytes in = lcg_bytes(1, 100000);
    for (int level : {1, 6, 9}) {
        EncodeParams p;
        p.level = level;
        Bytes plain = encode(in, p);
        p.truncate_blocks = 1;
        EXPECT_EQ(encode(in, p), plain) << "level " << level;
    }
}

TEST(TunedDeflate, MemoryLevelsAbove16SwapTheHashSize) {
    struct Case { int mem_level; uint32_t hash_bits; uint32_t lit_bufsize; };
    const Case cases[] = {{8, 15, 1u << 14}, {9, 16, 1u << 15}, {24, 16, 1u << 14}, {25, 15, 1u << 15}};
    Bytes in = sparse_long_matches(150000);
    for (const Case& c : cases) {
        TunedStream strm;
        ASSERT_EQ(tuned_deflate_init(&strm, 6, 8, 15, c.mem_level, 0, 0, 0), kTunedOk);
        EXPECT_EQ(strm.state->hash_bits, c.hash_bits) << "mem level " << c.mem_level;
        EXPECT_EQ(strm.state->hash_size, 1u << c.hash_bits);
        EXPECT_EQ(strm.state->hash_shift, (c.hash_bits + 2) / 3);
        EXPECT_EQ(strm.state->lit_bufsize, c.lit_bufsize);
        EXPECT_EQ(tuned_deflate_end(&strm), kTunedOk);

        EncodeParams p;
        p.mem_level = c.mem_level;
        EXPECT_TRUE(inflates_to(encode(in, p), in, 15)) << "mem level " << c.mem_level;
    }
}

TEST(TunedDeflate, ResultCodes) {
    EXPECT_EQ(tuned_deflate_init(nullptr, 6, 8, 15, 8, 0, 0, 0), kTunedStreamError);
    TunedStream none;
    EXPECT_EQ(tuned_deflate(&none, kTunedNoFlush, 3), kTunedStreamError);
    EXPECT_EQ(tuned_deflate_end(&none), kTunedStreamError);

    Bytes in = lcg_bytes(5, 5000), out(20000);
    TunedStream strm;
    ASSERT_EQ(tuned_deflate_init(&strm, 6, 8, 15, 8, 0, 0, 0), kTunedOk);
    strm.next_in = in.data();
    strm.avail_in = uint32_t(in.size());
    strm.next_out = out.data();
    strm.avail_out = uint32_t(out.size());
    EXPECT_EQ(tuned_deflate(&strm, 5, 3), kTunedStreamError);
    EXPECT_EQ(tuned_deflate(&strm, kTunedNoFlush, 3), kTunedOk);
    EXPECT_EQ(tuned_deflate(&strm, kTunedNoFlush, 3), kTunedBufError);  // nothing to do
    EXPECT_EQ(tuned_deflate_end(&strm), kTunedDataError);               // still busy
    EXPECT_EQ(strm.state, nullptr);

    // Finish through a tiny output buffer, a few bytes per call.
    ASSERT_EQ(tuned_deflate_init(&strm, 6, 8, 15, 8, 0, 0, 0), kTunedOk);
    strm.next_in = in.data();
    strm.avail_in = uint32_t(in.size());
    strm.next_out = out.data();
    int rc = kTunedOk;
    for (int calls = 0; rc == kTunedOk && calls < 100000; calls++) {
        strm.avail_out = 7;
        rc = tuned_deflate(&strm, kTunedFinish, 3);
    }
    EXPECT_EQ(rc, kTunedStreamEnd);
    out.resize(size_t(strm.total_out));
    EXPECT_EQ(strm.adler, uint32_t(adler32(adler32(0, nullptr, 0), in.data(), uInt(in.size()))));
    EXPECT_EQ(tuned_deflate_end(&strm), kTunedOk);
    EXPECT_TRUE(inflates_to(out, in, 15));
    EncodeParams p;
    EXPECT_EQ(out, encode(in, p));  // same bytes whatever the output chunking
}

}  // namespace
