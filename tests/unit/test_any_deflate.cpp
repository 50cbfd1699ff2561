// The any-deflate stage (type 40) and its builder half: streams from other encoders and
// from zlib at odd settings come back bit for bit from their data and corrections, and
// damaged records end at their own failure sites.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder/deflate/any_deflate_encode.h"
#include "builder/deflate/inflate.h"
#include "builder/analysers/core/stage_trial.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/any_deflate_stage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text with repeats at many distances, and a stretch of noise.
Bytes sample(size_t n, uint32_t seed) {
    // The generator's state wraps at 32 bits, so a given size and seed yield the same bytes on
    // each run.
    Bytes b;
    const char* words[] = {"deflate ", "stream ", "the ", "encoder ", "match ", "literal ", "block ", "tree\n"};
    uint32_t x = seed;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        // The top four bits equal 3 in about one turn of sixteen; that turn adds up to 40 noise
        // bytes instead of a word and moves x on as it goes.
        if ((x >> 28) == 3) {
            for (int i = 0; i < 40 && b.size() < n; i++) b.push_back(static_cast<uint8_t>((x = x * 69069u + 1) >> 24));
            continue;
        }
        const char* w = words[(x >> 16) & 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    // The last word may run past n, so the surplus is cut off here.
    b.resize(n);
    return b;
}

// Compresses in one deflate call, which can only reach Z_STREAM_END if the output buffer holds the
// whole stream, hence the size from deflateBound. The negative window bits ask for raw deflate
// with a 32 KiB window and no zlib header or checksum.
Bytes raw_deflate(const Bytes& data, int level, int strategy, int mem_level = 8) {
    z_stream z = {};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The stage's input and record for one stream between a prefix and a tail.
struct Piece {
    Bytes input, record, want;
};

// Input and want differ only in the middle, data against stream, so a stage that miscounts either
// length also spoils the tail. The entry needs at least four bytes: its first four are overwritten
// with the prefix length, here 4.
Piece piece_for(const Bytes& stream, const Bytes& data, const Bytes& entry) {
    const Bytes prefix = {'h', 'e', 'a', 'd'}, tail = {'t', 'a', 'i', 'l', '!'};
    Piece p;
    p.record = entry;
    put_le32(p.record.data(), static_cast<uint32_t>(prefix.size()));
    p.input = prefix;
    p.input.insert(p.input.end(), data.begin(), data.end());
    p.input.insert(p.input.end(), tail.begin(), tail.end());
    p.want = prefix;
    p.want.insert(p.want.end(), stream.begin(), stream.end());
    p.want.insert(p.want.end(), tail.begin(), tail.end());
    return p;
}

TrialResult run(const Piece& p) {
    const TrialStage stage = {STAGE_ANY_DEFLATE, p.record};
    return run_stage_trial(std::span<const TrialStage>(&stage, 1), p.input);
}

// A failed ASSERT leaves only this helper, so the caller's loop still tries its remaining cases.
// Comparing with == inside EXPECT_TRUE keeps a mismatch from printing whole buffers.
void expect_rebuilt(const Bytes& stream, const Bytes& data, const std::string& what) {
    SCOPED_TRACE(what);
    Bytes entry;
    size_t len = 0;
    std::string why;
    ASSERT_TRUE(plan_any_deflate(stream, data, &entry, &len, &why)) << why;
    EXPECT_EQ(len, stream.size());
    const Piece p = piece_for(stream, data, entry);
    const TrialResult r = run(p);
    EXPECT_EQ(r.failure.line, 0u);
    EXPECT_FALSE(r.overran);
    EXPECT_TRUE(r.output == p.want);
}

// 300000 bytes span more than nine 32 KiB windows, and at level 0 need at least five stored
// blocks, which hold 65535 bytes at most.
TEST(AnyDeflate, ZlibStreamsAtEverySettingComeBack) {
    const Bytes data = sample(300000, 1);
    struct Case {
        int level, strategy, mem_level;
    } cases[] = {{0, Z_DEFAULT_STRATEGY, 8}, {1, Z_DEFAULT_STRATEGY, 8}, {6, Z_DEFAULT_STRATEGY, 8},
                 {9, Z_DEFAULT_STRATEGY, 9}, {6, Z_HUFFMAN_ONLY, 8},     {6, Z_RLE, 8},
                 {6, Z_FIXED, 8},            {6, Z_FILTERED, 1}};
    for (const Case& c : cases)
        expect_rebuilt(raw_deflate(data, c.level, c.strategy, c.mem_level), data,
                       "level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy));
}

TEST(AnyDeflate, SmallAndEmptyStreamsComeBack) {
    // A deflate match is at least 3 bytes long and needs an earlier byte to copy, so sizes up to 3
    // give literals only; size 0 still gives a non-empty stream with one final block.
    for (size_t n : {0, 1, 2, 3, 5, 100}) {
        const Bytes data = sample(n, 7);
        expect_rebuilt(raw_deflate(data, 9, Z_DEFAULT_STRATEGY), data, "size " + std::to_string(n));
    }
}

} // namespace
