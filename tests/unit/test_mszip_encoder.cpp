// The MSZIP block encoder: every data block must inflate (with the folder's previous
// block as its dictionary) to its input, and the block structure, the stored-block
// choice and the distance fix-ups must be the ones the encoder's rules give.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <zlib.h>

#include "builder/deflate/trace.h"
#include "stages/archive/mszip_encoder.h"
#include "support/cabinet_fixtures.h"
#include "support/deflate_fixtures.h"

namespace {

// Encodes data as one folder: data blocks of 32768 bytes, the last one shorter.
std::vector<Bytes> encode_folder(MszipEncoder* enc, const Bytes& data, bool* ok = nullptr) {
    std::vector<Bytes> blocks;
    mszip_start_folder(enc);
    if (ok) *ok = true;
    for (size_t at = 0; at < data.size(); at += MSZIP_BLOCK_SIZE) {
        const size_t n = std::min<size_t>(MSZIP_BLOCK_SIZE, data.size() - at);
        memcpy(mszip_input_at(enc), data.data() + at, n);
        enc->waiting += static_cast<uint32_t>(n);
        Bytes out(MSZIP_OUTPUT_SIZE);
        const uint32_t len = mszip_encode_block(enc, out.data(), static_cast<uint32_t>(out.size()));
        if (len == 0 && ok) *ok = false;
        out.resize(len);
        blocks.push_back(out);
    }
    return blocks;
}

std::unique_ptr<MszipEncoder> new_encoder(const std::vector<uint16_t>& fixups) {
    auto enc = std::make_unique<MszipEncoder>();
    mszip_init(enc.get(), fixups.data(), static_cast<uint32_t>(fixups.size()));
    return enc;
}

// Raw inflate of one block with the previous block's bytes as the dictionary.
bool inflate_block(const Bytes& deflate, const Bytes& dictionary, size_t expect, Bytes* out) {
    z_stream s = {};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    if (!dictionary.empty() &&
        inflateSetDictionary(&s, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK) {
        inflateEnd(&s);
        return false;
    }
    out->assign(expect + 16, 0);
    s.next_in = const_cast<Bytef*>(deflate.data());
    s.avail_in = static_cast<uInt>(deflate.size());
    s.next_out = out->data();
    s.avail_out = static_cast<uInt>(out->size());
    const int r = inflate(&s, Z_FINISH);
    const bool whole = r == Z_STREAM_END && s.avail_in == 0;
    out->resize(s.total_out);
    inflateEnd(&s);
    return whole;
}

// Every block of the folder inflates back to its part of data.
void expect_round_trip(const std::vector<Bytes>& blocks, const Bytes& data) {
    Bytes previous;
    for (size_t i = 0; i < blocks.size(); i++) {
        const size_t at = i * MSZIP_BLOCK_SIZE;
        const size_t n = std::min<size_t>(MSZIP_BLOCK_SIZE, data.size() - at);
        Bytes got;
        ASSERT_TRUE(inflate_block(blocks[i], previous, n, &got)) << "block " << i;
        ASSERT_EQ(got.size(), n) << "block " << i;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(at))) << "block " << i;
        previous = got;
    }
}

// Distances may reach into the previous block of the folder.
DeflateTrace trace_of(const Bytes& block) {
    DeflateTrace t;
    EXPECT_TRUE(trace_deflate(block, &t, false, MSZIP_BLOCK_SIZE));
    return t;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// Bytes without a repeat the encoder could use (no three bytes again within 4096, no
// four within 32768): every symbol is a literal, and Huffman codes gain nothing.
Bytes literal_only_bytes(size_t n, uint32_t seed) {
    Bytes b;
    std::vector<int32_t> last3(1 << 24, -1000000), last4(1 << 20, -1000000);
    uint32_t x = seed * 2654435761u + 1;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        const uint8_t c = static_cast<uint8_t>(x >> 16);
        const int32_t i = static_cast<int32_t>(b.size());
        if (i >= 2) {
            const uint32_t k3 = (b[i - 2] << 16) | (b[i - 1] << 8) | c;
            if (i - last3[k3] <= 4096) continue;
            if (i >= 3) {
                const uint32_t k4 = ((b[i - 3] << 24) | k3) * 2654435761u >> 12;
                if (i - last4[k4] <= 32768) continue;
                last4[k4] = i;
            }
            last3[k3] = i;
        }
        b.push_back(c);
    }
    return b;
}

// A block whose last match ends exactly at its end: a few literals set the phase of the
// run of zeros so that the border cuts the last match.
Bytes block_ending_in_a_match() {
    Bytes b = random_bytes(100, 13);
    b.resize(MSZIP_BLOCK_SIZE, 0);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) append_bytes(&b, p);
    return b;
}

// A run that crosses the 32 KiB border: the same 2000 bytes again and again from 31000
// on, so that the matches near 32768 are cut at the border.
Bytes run_across_border() {
    Bytes b = random_bytes(31000, 11);
    const Bytes unit = text_bytes(2000, 12);
    while (b.size() < 70000) append_bytes(&b, unit);
    return b;
}

struct FolderCase {
    const char* name;
    std::function<Bytes()> data;
};

const FolderCase FOLDERS[] = {
    {"one byte", [] { return Bytes{'x'}; }},
    {"text across four blocks", [] { return text_bytes(120000, 1); }},
    {"random bytes", [] { return random_bytes(70000, 2); }},
    {"zeros", [] { return zeros(100000); }},
    {"run across the border", run_across_border},
    {"text, random, text", [] { return concat({text_bytes(40000, 3), random_bytes(30000, 4), text_bytes(50000, 5)}); }},
    {"exactly one full block", [] { return text_bytes(MSZIP_BLOCK_SIZE, 6); }},
    {"full block and one byte", [] { return text_bytes(MSZIP_BLOCK_SIZE + 1, 7); }},
};

TEST(MszipEncoder, EveryBlockInflatesToItsBytes) {
    for (const FolderCase& c : FOLDERS) {
        SCOPED_TRACE(c.name);
        auto enc = new_encoder({});
        const Bytes data = c.data();
        const std::vector<Bytes> blocks = encode_folder(enc.get(), data);
        expect_round_trip(blocks, data);
        for (const Bytes& b : blocks) {
            const DeflateTrace t = trace_of(b);
            ASSERT_FALSE(t.blocks.empty());
            EXPECT_TRUE(t.blocks.back().final);
            EXPECT_EQ(t.consumed, b.size()); // padded to the byte boundary, nothing behind
        }
    }
}

// A second folder starts its history afresh: its blocks inflate without a dictionary,
// though the encoder's tables carry on.
TEST(MszipEncoder, SecondFolderNeedsNoDictionary) {
    auto enc = new_encoder({});
    const Bytes first = text_bytes(50000, 8), second = text_bytes(40000, 8);
    encode_folder(enc.get(), first);
    expect_round_trip(encode_folder(enc.get(), second), second);
}

struct ShapeCase {
    const char* name;
    std::function<Bytes()> data;
    // Per data block of the folder: the deflate block types (0 stored, 1 fixed, 2 dynamic).
    std::vector<std::vector<int>> types;
};

const ShapeCase SHAPES[] = {
    // Stored would take 5 bytes, fixed codes 3.
    {"one byte is one fixed block", [] { return Bytes{'x'}; }, {{1}}},
    // 32767 literals end a deflate block; it is cheaper stored, the last byte is fixed.
    {"incompressible block", [] { return literal_only_bytes(MSZIP_BLOCK_SIZE, 9); }, {{0, 1}}},
    {"incompressible tail block", [] { return literal_only_bytes(MSZIP_BLOCK_SIZE + 100, 10); }, {{0, 1}, {0}}},
    {"random bytes are stored", [] { return random_bytes(MSZIP_BLOCK_SIZE, 9); }, {{0}}},
    {"text is dynamic", [] { return text_bytes(20000, 11); }, {{2}}},
};

TEST(MszipEncoder, BlockTypesFollowTheCosts) {
    for (const ShapeCase& c : SHAPES) {
        SCOPED_TRACE(c.name);
        auto enc = new_encoder({});
        const Bytes data = c.data();
        const std::vector<Bytes> blocks = encode_folder(enc.get(), data);
        expect_round_trip(blocks, data);
        ASSERT_EQ(blocks.size(), c.types.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            const DeflateTrace t = trace_of(blocks[i]);
            std::vector<int> types;
            for (const DeflateBlock& b : t.blocks) types.push_back(b.type);
            EXPECT_EQ(types, c.types[i]) << "data block " << i;
        }
    }
    auto enc = new_encoder({});
    EXPECT_EQ(encode_folder(enc.get(), Bytes{'x'})[0].size(), 3u);
    const DeflateTrace t = trace_of(encode_folder(enc.get(), literal_only_bytes(MSZIP_BLOCK_SIZE, 9))[0]);
    EXPECT_EQ(t.blocks[0].data_end, 32767u);
}

// The last match of each full block ends at the block's end and takes its distance from
// the fix-up list, in list order, the last entry again when the list runs out.
struct FixupCase {
    const char* name;
    std::vector<uint16_t> fixups;
    std::vector<uint32_t> last_distances; // per full data block
};

const FixupCase FIXUPS[] = {
    {"no list keeps the own match", {}, {1, 1, 1}},
    {"list order", {3, 5, 7}, {3, 5, 7}},
    {"last entry again", {3, 5}, {3, 5, 5}},
    {"long distance", {150, 2}, {150, 2, 2}},
};

TEST(MszipEncoder, MatchesAtBlockEndsTakeTheFixups) {
    const Bytes data = concat({block_ending_in_a_match(), block_ending_in_a_match(), block_ending_in_a_match(), zeros(500)});
    for (const FixupCase& c : FIXUPS) {
        SCOPED_TRACE(c.name);
        auto enc = new_encoder(c.fixups);
        const std::vector<Bytes> blocks = encode_folder(enc.get(), data);
        expect_round_trip(blocks, data);
        for (size_t i = 0; i < c.last_distances.size(); i++) {
            const DeflateTrace t = trace_of(blocks[i]);
            EXPECT_TRUE(t.ends_with_match) << "block " << i;
            EXPECT_EQ(t.last_distance, c.last_distances[i]) << "block " << i;
        }
    }
}

// A deflate block that comes out stored gives back the fix-ups its matches took: the
// next block ending in a match takes the same entry again.
TEST(MszipEncoder, StoredBlockGivesItsFixupBack) {
    const Bytes data =
        concat({stored_block_ending_in_a_match(21), block_ending_in_a_match(), block_ending_in_a_match(), zeros(500)});
    const std::vector<uint16_t> fixups = {3, 5}; // the encoder keeps a pointer to the list
    auto enc = new_encoder(fixups);
    const std::vector<Bytes> blocks = encode_folder(enc.get(), data);
    expect_round_trip(blocks, data);
    const DeflateTrace stored = trace_of(blocks[0]);
    ASSERT_EQ(stored.blocks.size(), 1u);
    EXPECT_EQ(stored.blocks[0].type, 0);
    for (size_t i : {1, 2}) {
        const DeflateTrace t = trace_of(blocks[i]);
        EXPECT_TRUE(t.ends_with_match) << "block " << i;
        EXPECT_EQ(t.last_distance, i == 1 ? 3u : 5u) << "block " << i;
    }
}

// A distance outside the window would index past the distance code table.
TEST(MszipEncoder, FixupOutsideTheWindowFails) {
    for (uint16_t bad : {uint16_t{0}, uint16_t{32769}, uint16_t{65535}}) {
        const std::vector<uint16_t> fixups = {bad}; // the encoder keeps a pointer to the list
        auto enc = new_encoder(fixups);
        bool ok = true;
        encode_folder(enc.get(), block_ending_in_a_match(), &ok);
        EXPECT_FALSE(ok) << bad;
    }
}

} // namespace
