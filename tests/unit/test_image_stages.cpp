// Stage types 7 (PNG), 14 (GIF) and 3 (compound file) run on memory through the same
// rebuild code the stub runs: each case is a record and an input made here, and either
// the bytes the stage must give or the failure site it must end at.
#include <gtest/gtest.h>

#include <functional>

#include "builder/analysers/archive/compound.h"
#include "builder/analysers/deflate/png.h"
#include "builder/analysers/core/stage_trial.h"
#include "common/bytes.h"
#include "stages/archive/compound_stage.h"
#include "stages/archive/gif_stage.h"
#include "stages/deflate/png_stage.h"
#include "support/image_fixtures.h"

namespace {

struct Built {
    Bytes input;
    Bytes record;
    Bytes want;
};

struct StageCase {
    const char* name;
    uint32_t type;
    std::function<Built()> build;
    unsigned fail_line = 0; // 0: the stage must give want
};


// --- PNG ------------------------------------------------------------------------------

const Bytes& png_head() {
    static const Bytes h = [] {
        Bytes f = make_png({});
        f.resize(f.size() - 12); // without IEND
        return f;
    }();
    return h;
}
const Bytes& png_tail() {
    static const Bytes t = [] {
        Bytes t = png_chunk("tIME", bytes_of("1234567"));
        append_bytes(&t, png_chunk("IEND", {}));
        return t;
    }();
    return t;
}

// The PNG a given cut of data into chunks gives.
Built png_case(const Bytes& data, const std::vector<uint32_t>& lengths, const std::vector<uint32_t>& chunks) {
    Built b;
    b.input = data;
    b.record = png_record(png_head(), lengths, png_tail());
    b.want = png_head();
    size_t at = 0;
    for (uint32_t n : chunks) {
        append_bytes(&b.want, png_chunk("IDAT", std::span<const uint8_t>(data).subspan(at, n)));
        at += n;
    }
    append_bytes(&b.want, png_tail());
    return b;
}

// --- GIF ------------------------------------------------------------------------------

// Pixels over the first `colours` indices, with runs, so strings grow long.
Bytes gif_pixels(size_t n, uint32_t colours, uint32_t seed) {
    Bytes p = text_bytes(n, seed);
    for (uint8_t& x : p) x = static_cast<uint8_t>(x % colours);
    return p;
}

// The GIF stage's output for one image starts after the verbatim part; this decodes it
// and checks it against the pixels.
DecodedGif decode_output(const Bytes& out, size_t verbatim, size_t pixels) {
    return decode_gif_data(std::span<const uint8_t>(out).subspan(verbatim), pixels);
}

Built gif_single(const GifImage& img, const GifTails& t) {
    Built b;
    b.input = img.pixels;
    b.record = gif_record({img}, t);
    return b;
}

// Enough 255-byte sub-block lengths, and the end-of-image cut entries, for a plain image.
GifTails plain_tails(uint32_t count, uint8_t last_byte = 0) {
    return GifTails{{4095}, {GIF_NO_SEGMENT_END}, {count + 1 + last_byte, 0xFFFFFFFF}};
}

// --- compound files -------------------------------------------------------------------

std::vector<TestCfbEntry> cfb_entries() {
    // root -> "big" (left "small", right "folder" -> "inner"), "empty"
    std::vector<TestCfbEntry> e(6);
    e[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    e[1] = {2, "big", random_bytes(9000, 1), 2, 3, 0xFFFFFFFF};
    e[2] = {2, "small", text_bytes(300, 2), 0xFFFFFFFF, 5, 0xFFFFFFFF};
    e[3] = {1, "folder", {}, 0xFFFFFFFF, 0xFFFFFFFF, 4};
    e[4] = {2, "inner", text_bytes(5000, 3), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    e[5] = {2, "empty", {}, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    return e;
}

Built cfb_case(const Bytes& file) {
    Built b;
    CompoundSplit s;
    std::string why;
    EXPECT_TRUE(split_compound(file, &s, &why)) << why;
    b.input = s.input;
    b.record = s.record;
    b.want = file;
    return b;
}

// Offsets into a split record: after the unused word and the header come DIFAT, FAT and
// mini FAT sectors, then the entries.
constexpr size_t REC_HEADER = 4;

Built cfb_mutated(const std::function<void(Built*)>& change, const TestCfbOptions& o = {}) {
    Built b = cfb_case(make_cfb(cfb_entries(), o));
    change(&b);
    return b;
}

// The record's entry at position i of the walk (0 = root) for a file without DIFAT.
size_t cfb_entry_offset(const Bytes& file, size_t i) {
    const uint32_t fat = get_le32(&file[0x2C]), minifat = get_le32(&file[0x40]);
    return REC_HEADER + 512 + (fat + minifat) * 512 + i * 128;
}

const StageCase CASES[] = {
    // PNG
    {"PngChunksAsRecorded", 7, [] { return png_case(random_bytes(3000, 1), {1000, 1500, 500}, {1000, 1500, 500}); }},
    {"PngLongerDataGoesOnIn25000ByteChunks", 7,
     [] { return png_case(random_bytes(60000, 2), {1000}, {1000, 25000, 25000, 9000}); }},
    {"PngShorterDataEndsShortAndSkipsTheRest", 7,
     [] { return png_case(random_bytes(1500, 3), {1000, 1000, 1000}, {1000, 500}); }},
    {"PngEmptyDataGivesHeadAndTailOnly", 7, [] { return png_case({}, {1000}, {}); }},
    {"PngSplitOfARealLayout", 7,
     [] {
         Built b;
         const Bytes file = make_png({random_bytes(8192, 4), random_bytes(8192, 5), random_bytes(77, 6)},
                                     {{"tEXt", bytes_of("after\0the data")}});
         PngSplit s;
         std::string why;
         EXPECT_TRUE(split_png(file, &s, &why)) << why;
         EXPECT_EQ(s.chunks, 3u);
         b.input = s.image_data;
         b.record = s.record;
         b.want = file;
         return b;
     }},
    {"PngHeadRunPastTheRecord", 7,
     [] {
         Built b = png_case(random_bytes(100, 7), {100}, {100});
         put_le32(&b.record[0], static_cast<uint32_t>(b.record.size()));
         return b;
     },
     171},
    {"PngTailRunPastTheRecord", 7,
     [] {
         Built b = png_case(random_bytes(100, 7), {100}, {100});
         b.record.resize(b.record.size() - 10);
         return b;
     },
     171},
    {"PngChunkLengthNear4GiB", 7,
     [] {
         Built b = png_case(random_bytes(100, 8), {100}, {100});
         put_le32(&b.record[4 + png_head().size() + 4], 0xFFFFFFFC);
         return b;
     },
     147},

    // GIF
    {"GifKnownAnswer", 14,
     [] {
         // Four pixels 0 at code size 2: clear(4), 0, 6 (the string "00"), 0 at 3 bits,
         // then the code width grows to 4 for the end code (5).
         Built b = gif_single({2, {0, 0, 0, 0}, {2}}, plain_tails(4));
         b.want = bytes_of("GIF89a-descriptor");
         append_bytes(&b.want, Bytes{2, 2, 0x84, 0x51});
         append_bytes(&b.want, Bytes{0, ';'});
         return b;
     }},
    {"GifLastByteFromTheCutPoints", 14,
     [] {
         // Four pixels take 20 bits and leave the last byte half used: its value comes
         // from the record.
         Built b = gif_single({2, {1, 2, 3, 1}, {3}}, plain_tails(4, 0xC7));
         const size_t v = bytes_of("GIF89a-descriptor").size();
         b.want.clear();
         const TrialStage st = {14, b.record};
         const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
         const DecodedGif g = decode_output(r.output, v, b.input.size());
         EXPECT_TRUE(g.ok) << g.error;
         EXPECT_EQ(g.pixels, b.input);
         EXPECT_EQ(g.last_byte, 0xC7);
         b.want = r.output;
         return b;
     }},
    {"GifSegmentEndsCutPointsAndSubBlockLengths", 14,
     [] {
         // 30000 pixels: a clear after pixel 7000, a code limit of 700 in the first
         // segment, strings forced to end at 100 and 101, sub-blocks of 200 bytes twice
         // then 255, the final one padded to 250.
         GifImage img{8, gif_pixels(30000, 200, 9), {200, 200}};
         GifTails t{{700, 4095}, {7000, GIF_NO_SEGMENT_END}, {100, 101, 0xFFFFFFF0, 0xFFFFFFFF}};
         Built b = gif_single(img, t);
         const TrialStage st = {14, b.record};
         const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
         EXPECT_EQ(r.failure.line, 0u);
         const DecodedGif g = decode_output(r.output, bytes_of("GIF89a-descriptor").size(), b.input.size());
         EXPECT_TRUE(g.ok) << g.error;
         EXPECT_EQ(g.pixels, img.pixels);
         EXPECT_EQ(g.clears_at.size() >= 2 ? g.clears_at[1] : 0u, 7000u);
         EXPECT_NE(std::find(g.string_ends.begin(), g.string_ends.end(), 100u), g.string_ends.end());
         EXPECT_NE(std::find(g.string_ends.begin(), g.string_ends.end(), 101u), g.string_ends.end());
         EXPECT_GE(g.block_lengths.size(), 3u);
         EXPECT_EQ(g.block_lengths[0], 200u);
         EXPECT_EQ(g.block_lengths[1], 200u);
         for (size_t i = 2; i < g.block_lengths.size(); i++) EXPECT_EQ(g.block_lengths[i], 255u);
         b.want = r.output;
         return b;
     }},
    {"GifTableFillsAndClearsAt4096", 14,
     [] {
         GifImage img{8, random_bytes(60000, 10), {}};
         img.lengths.assign(1, 255);
         Built b = gif_single(img, plain_tails(60000));
         const TrialStage st = {14, b.record};
         const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
         const DecodedGif g = decode_output(r.output, bytes_of("GIF89a-descriptor").size(), b.input.size());
         EXPECT_TRUE(g.ok) << g.error;
         EXPECT_EQ(g.pixels, img.pixels);
         EXPECT_GE(g.clears_at.size(), 3u);
         b.want = r.output;
         return b;
     }},
    {"GifCodeSize1IsWrittenAs2", 14,
     [] {
         Built b = gif_single({1, {0, 1, 1, 0, 1}, {1}}, plain_tails(5));
         const TrialStage st = {14, b.record};
         const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
         const DecodedGif g = decode_output(r.output, bytes_of("GIF89a-descriptor").size(), b.input.size());
         EXPECT_TRUE(g.ok) << g.error;
         EXPECT_EQ(g.code_size, 2u);
         EXPECT_EQ(g.pixels, b.input);
         b.want = r.output;
         return b;
     }},
    {"GifPixelAtOrAbove2PowerB", 14, [] { return gif_single({2, {0, 1, 4, 0}, {3}}, plain_tails(4)); }, 420},
    {"GifSubBlockLengthAbove255", 14, [] { return gif_single({2, {0, 1, 2, 0}, {1000}}, plain_tails(4)); }, 410},
    {"GifSubBlockLengthZero", 14, [] { return gif_single({2, {0, 1, 2, 0}, {0}}, plain_tails(4)); }, 410},
    {"GifNoSubBlockLengths", 14, [] { return gif_single({2, {0, 1, 2, 0}, {}}, plain_tails(4)); }, 751},
    {"GifCutPointsRunOut", 14, [] { return gif_single({2, {0, 1, 2, 0}, {3}}, GifTails{{4095}, {GIF_NO_SEGMENT_END}, {2}}); }, 440},
    {"GifSegmentsRunOut", 14, [] { return gif_single({2, {0, 1, 2, 0}, {3}}, GifTails{{4095}, {2}, {9, 9}}); }, 430},
    {"GifSegmentEndBehindTheString", 14,
     [] { return gif_single({2, {0, 1, 2, 0}, {3}}, GifTails{{4095, 4095}, {2, 1}, {9, 9}}); }, 450},
    {"GifTablesLargerThanTheRecord", 14,
     [] {
         Built b = gif_single({2, {0, 1, 2, 0}, {3}}, plain_tails(4));
         put_le32(&b.record[b.record.size() - 4], 0x40000000);
         return b;
     },
     690},
    {"GifVerbatimPartPastTheTables", 14,
     [] {
         Built b = gif_single({2, {0, 1, 2, 0}, {3}}, plain_tails(4));
         put_le32(&b.record[0], static_cast<uint32_t>(b.record.size() - 20));
         return b;
     },
     742},
    {"GifMorePixelsThanInput", 14,
     [] {
         Built b = gif_single({2, {0, 1, 2, 0}, {3}}, plain_tails(4));
         b.input.resize(2);
         return b;
     },
     747},

    // compound files
    {"CompoundStreamsStoragesAndFreeSectors", 3, [] { return cfb_case(make_cfb(cfb_entries(), {.free_sectors = 3})); }},
    {"CompoundWithADifatSector", 3, [] { return cfb_case(make_cfb(cfb_entries(), {.extra_fat_sectors = 110})); }},
    {"CompoundTrailingBytesAfterTheFile", 3,
     [] {
         Built b = cfb_case(make_cfb(cfb_entries()));
         const Bytes extra = bytes_of("appended after the file");
         put_le32(&b.record[b.record.size() - 4], static_cast<uint32_t>(extra.size()));
         append_bytes(&b.input, extra);
         append_bytes(&b.want, extra);
         return b;
     }},
    {"CompoundSectorSizeOther", 3, [] { return cfb_mutated([](Built* b) { b->record[REC_HEADER + 0x1E] = 12; }); }, 250},
    {"CompoundRecordCutShort", 3, [] { return cfb_mutated([](Built* b) { b->record.resize(b->record.size() - 9); }); }, 230},
    {"CompoundChainEndsBeforeTheSize", 3,
     [] {
         return cfb_mutated([](Built* b) {
             // "big" (the first visited entry) claims more bytes than its chain holds.
             put_le32(&b->record[cfb_entry_offset(b->want, 1) + CFB_ENTRY_SIZE_FIELD], 0x7FFFFF00);
         });
     },
     270},
    {"CompoundSiblingCycle", 3,
     [] {
         return cfb_mutated([](Built* b) {
             // "small" (visited third) names "big" as its right sibling.
             put_le32(&b->record[cfb_entry_offset(b->want, 3) + CFB_ENTRY_RIGHT], 1);
         });
     },
     280},
    {"CompoundLinkOutsideTheDirectory", 3,
     [] { return cfb_mutated([](Built* b) { put_le32(&b->record[cfb_entry_offset(b->want, 0) + CFB_ENTRY_CHILD], 4000); }); },
     280},
    {"CompoundStoreShorterThanTheFileSize", 3,
     [] {
         return cfb_mutated([](Built* b) {
             // 1 MiB more than the file: past every sector the FAT can name.  The FAT's
             // free entries past the file are marked used, so no free sector is read.
             uint8_t* size = &b->record[b->record.size() - 8];
             const uint32_t file_size = get_le32(size);
             put_le32(size, file_size + 0x100000);
             const uint32_t fat_count = get_le32(&b->record[REC_HEADER + CFB_FAT_COUNT]);
             for (uint32_t n = 0; n < fat_count * 128; n++) {
                 uint8_t* v = &b->record[REC_HEADER + 512 + 4 * n];
                 if ((n + 1) * 512 >= file_size && get_le32(v) == CFB_FREE) put_le32(v, CFB_END_OF_CHAIN);
             }
         });
     },
     345},
    {"CompoundFreeSectorsPastTheInput", 3,
     [] {
         return cfb_mutated([](Built* b) {
             uint8_t* size = &b->record[b->record.size() - 8];
             put_le32(size, get_le32(size) + 0x100000);
         });
     },
     235},
    {"CompoundTrailingBytesPastTheInput", 3,
     [] { return cfb_mutated([](Built* b) { put_le32(&b->record[b->record.size() - 4], 700); }); }, 235},
    {"CompoundSectorBeyondTheStore", 3,
     [] {
         return cfb_mutated([](Built* b) {
             put_le32(&b->record[cfb_entry_offset(b->want, 1) + CFB_ENTRY_START], 0x7FFFFFF0);
         });
     },
     260},
};

class ImageStages : public ::testing::TestWithParam<size_t> {};

TEST_P(ImageStages, Rebuilds) {
    const StageCase& c = CASES[GetParam()];
    const Built b = c.build();
    const TrialStage st = {c.type, b.record};
    const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
    if (c.fail_line) {
        EXPECT_EQ(r.failure.line, c.fail_line);
        return;
    }
    ASSERT_EQ(r.failure.line, 0u) << "code " << r.failure.code;
    EXPECT_FALSE(r.overran);
    EXPECT_FALSE(r.input_left);
    ASSERT_EQ(r.output.size(), b.want.size());
    EXPECT_TRUE(r.output == b.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageStages, ::testing::Range<size_t>(0, std::size(CASES)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(CASES[info.param].name); });

} // namespace
