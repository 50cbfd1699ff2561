// The record forms of stage types 5 and 13 and the type-13 byte pool: what the builder
// writes is what the stub reads.
#include <gtest/gtest.h>

#include <cstring>

#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

namespace {

// Round trips for three stores: zlib entries and stream descriptors are written to raw bytes, read
// back and compared field by field, and pool items are added and then looked up by index. Zlib
// entries lie back to back without an index, so a reader finds the second only through the
// position the first read left behind. The descriptor flags are also checked against fixed byte
// values, which pins the layout itself and not just agreement between writer and reader.
bool same(const ZlibEntry& a, const ZlibEntry& b) {
    // The tail fields count only when a patch is present. Testing a alone is enough, because the
    // flags have already compared equal.
    return a.prefix_len == b.prefix_len && a.data_len == b.data_len && a.min_match == b.min_match &&
           a.feed_step == b.feed_step && a.params == b.params && a.has_tail_patch == b.has_tail_patch &&
           (!a.has_tail_patch || (a.tail_cut == b.tail_cut && memcmp(a.tail_bytes, b.tail_bytes, 10) == 0));
}

TEST(DeflateRecords, ZlibEntriesRoundTrip) {
    ZlibEntry plain = {};
    plain.prefix_len = 7;
    plain.data_len = 123456;
    plain.min_match = 4;
    plain.feed_step = 4096;
    plain.params = zlib_params(9, 12, 9, true, 2);
    ZlibEntry patched = plain;
    patched.has_tail_patch = 1;
    // A negative cut must come back with its sign.
    patched.tail_cut = -3;
    for (int i = 0; i < 10; i++) patched.tail_bytes[i] = static_cast<uint8_t>(i * 7);

    uint8_t record[ZLIB_ENTRY_SIZE + ZLIB_PATCHED_ENTRY_SIZE + 10];
    uint32_t size = put_zlib_entry(&plain, record);
    EXPECT_EQ(size, ZLIB_ENTRY_SIZE);
    size += put_zlib_entry(&patched, record + size);
    EXPECT_EQ(size, ZLIB_ENTRY_SIZE + ZLIB_PATCHED_ENTRY_SIZE);
    memset(record + size, 0, 10); // a part of an entry: not an entry
    size += 10;

    uint32_t pos = 0;
    ZlibEntry e;
    ASSERT_TRUE(next_zlib_entry(record, size, &pos, &e));
    EXPECT_TRUE(same(e, plain));
    ASSERT_TRUE(next_zlib_entry(record, size, &pos, &e));
    EXPECT_TRUE(same(e, patched));
    EXPECT_FALSE(next_zlib_entry(record, size, &pos, &e));
    // The failed read leaves the position at the start of the ten-byte fragment.
    EXPECT_EQ(pos, size - 10);

    EXPECT_EQ(zlib_params_level(plain.params), 9);
    EXPECT_EQ(zlib_params_window_bits(plain.params), 12);
    EXPECT_EQ(zlib_params_mem_level(plain.params), 9);
    EXPECT_EQ(zlib_params_truncate(plain.params), 1);
    EXPECT_EQ(zlib_params_flush(plain.params), 2);

    // Any has_tail_patch value but 1 means no patch: the entry is 19 bytes.
    record[18] = 2;
    pos = 0;
    ASSERT_TRUE(next_zlib_entry(record, size, &pos, &e));
    EXPECT_EQ(pos, ZLIB_ENTRY_SIZE);
    // The reader turns the stored 2 into 0, so callers see only the normalised flag.
    EXPECT_EQ(e.has_tail_patch, 0);
}

TEST(DeflateRecords, DescriptorFlags) {
    struct Case {
        int level, mem_level;
        bool truncate;
        uint8_t flags;
    };
    // The low four bits hold the level. Bit 0x10 is set for memory levels 8 and 24 and clear for 9
    // and 25; 0x60 appears in the truncating rows. So level 1, memory level 24 with truncation
    // gives 0x01 + 0x10 + 0x60 = 0x71.
    const Case cases[] = {{6, 8, false, 0x16}, {9, 9, false, 0x09}, {1, 24, true, 0x71}, {9, 25, true, 0x69}, {0, 9, false, 0x00}};
    for (const Case& c : cases) {
        const uint8_t f = descriptor_flags(c.level, c.mem_level, c.truncate);
        EXPECT_EQ(f, c.flags);
        EXPECT_EQ(descriptor_level(f), c.level);
        EXPECT_EQ(descriptor_mem_level(f), c.mem_level);
        EXPECT_EQ(descriptor_truncate(f), c.truncate ? 1 : 0);
    }
    StreamDescriptor d = {1, 2, -1, 4, 0x55, 0x12345678};
    uint8_t b[STREAM_DESCRIPTOR_SIZE];
    // Filling with 0xFF first proves that the writer clears the reserved bytes itself.
    memset(b, 0xFF, sizeof b);
    put_stream_descriptor(&d, b);
    EXPECT_EQ(b[17] | b[18] | b[19], 0); // reserved
    StreamDescriptor back;
    parse_stream_descriptor(b, &back);
    EXPECT_EQ(back.prefix_len, 1u);
    EXPECT_EQ(back.data_len, 2u);
    EXPECT_EQ(back.compressed_len, -1);
    EXPECT_EQ(back.suffix_len, 4u);
    EXPECT_EQ(back.flags, 0x55);
    EXPECT_EQ(back.end_match_distance, 0x12345678u);
}

TEST(DeflateRecords, BytePoolGrowth) {
    BytePool pool = {};
    uint8_t item[16];
    // Five times the first item's size, then doubling, never less than needed.
    const uint32_t capacities[] = {80, 80, 80, 80, 80, 160, 160, 160, 160, 160, 320};
    // With 16-byte items the sixth needs 96 bytes and takes 80 to 160; the eleventh needs 176 and
    // takes 160 to 320.
    for (uint32_t i = 0; i < std::size(capacities); i++) {
        memset(item, static_cast<int>(i), sizeof item);
        byte_pool_add(&pool, item, sizeof item);
        EXPECT_EQ(pool.capacity, capacities[i]) << i;
    }
    // An empty item still takes an index, though it adds no bytes.
    byte_pool_add(&pool, item, 0);
    EXPECT_EQ(pool.count, std::size(capacities) + 1);
    // The last byte of each item shows that it was copied whole from the reused buffer and
    // survived both growths.
    for (uint32_t i = 0; i < std::size(capacities); i++) EXPECT_EQ(byte_pool_item(&pool, i)[15], i);
    byte_pool_free(&pool);
    EXPECT_EQ(pool.block, nullptr);
    EXPECT_EQ(pool.count, 0u);
}

} // namespace
