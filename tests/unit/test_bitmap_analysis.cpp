// The builder's bitmap analyser: which files count as the stage's bitmaps and as JPEGs,
// and the entry order that puts each bitmap behind its JPEG with every folder still in
// front of what it holds.
#include <gtest/gtest.h>

#include "builder/analysers/image/bitmap.h"
#include "support/jpeg_fixtures.h"

namespace {

TEST(BitmapAnalysis, StageBitmapsAreRecognisedByTheirExactHeader) {
    const Bytes good = bitmap_of_rgb(Bytes(3 * 5 * 2, 7), 5, 2);
    struct Case {
        const char* name;
        size_t offset; // byte changed, or SIZE_MAX
        int64_t size_change;
        bool stage_bitmap;
    };
    const Case cases[] = {
        {"as the stage writes it", SIZE_MAX, 0, true},
        {"a resolution field set", 38, 0, false},
        {"the image-size field filled in", 34, 0, false},
        {"32 bits per pixel", 28, 0, false},
        {"one byte longer than its rows", SIZE_MAX, 1, false},
        {"one byte short", SIZE_MAX, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        if (c.offset != SIZE_MAX) b[c.offset] ^= 0x20;
        b.resize(static_cast<size_t>(static_cast<int64_t>(b.size()) + c.size_change));
        uint32_t w = 0, h = 0;
        EXPECT_EQ(is_stage_bitmap(b, b.size(), &w, &h), c.stage_bitmap);
        if (c.stage_bitmap) {
            EXPECT_EQ(w * 100 + h, 502u);
        }
    }
    Bytes zero_width = bitmap_of_rgb({}, 0, 3);
    uint32_t w, h;
    EXPECT_FALSE(is_stage_bitmap(zero_width, zero_width.size(), &w, &h));
}

TEST(BitmapAnalysis, JpegFrameSize) {
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(jpeg_frame_size(tiny_jpeg(3, 37, 23), &w, &h));
    EXPECT_EQ(w, 37u);
    EXPECT_EQ(h, 23u);
    if (have_jpeg_tools()) {
        // A progressive frame (C2), behind cjpeg's JFIF segment.
        const JpegRecipe* progressive = nullptr;
        for (const JpegRecipe& r : jpeg_recipes())
            if (std::string(r.name) == "progressive") progressive = &r;
        ASSERT_TRUE(jpeg_frame_size(make_jpeg(test_picture(9, 4, 1), *progressive), &w, &h));
        EXPECT_EQ(w * 100 + h, 904u);
    }
    Bytes cut = tiny_jpeg(3);
    cut.resize(30); // inside the tables, before the frame
    EXPECT_FALSE(jpeg_frame_size(cut, &w, &h));
    EXPECT_FALSE(jpeg_frame_size(bitmap_of_rgb(Bytes(3, 0), 1, 1), &w, &h));
}

TEST(BitmapAnalysis, BitmapsMoveBehindTheirJpegs) {
    // 0 art/  1 art/a.bmp  2 art/b.bmp  3 a.jpg  4 b.jpg  5 late/  6 late/c.bmp  7 c.jpg
    // c.jpg comes after late/, but late/c.bmp pairs with a.jpg, which comes before it.
    std::vector<PackEntry> entries(8);
    const char* names[] = {"art", "a.bmp", "b.bmp", "a.jpg", "b.jpg", "late", "c.bmp", "c.jpg"};
    const uint32_t parents[] = {0, 1, 1, 0, 0, 0, 6, 0};
    for (size_t i = 0; i < entries.size(); i++) {
        entries[i].name = names[i];
        entries[i].parent = parents[i];
        entries[i].attributes = (i == 0 || i == 5) ? 0x10 : 0x20;
    }
    std::vector<BitmapPair> pairs = {{1, 3}, {2, 4}, {6, 3}};
    reorder_bitmap_entries(&entries, &pairs);
    std::vector<std::string> order;
    for (size_t i = 0; i < entries.size(); i++) order.push_back(entry_relative_path(entries, i));
    // late/c.bmp cannot go behind a.jpg: its folder comes later.
    EXPECT_EQ(order, (std::vector<std::string>{"art", "a.jpg", "art/a.bmp", "b.jpg", "art/b.bmp", "late", "late/c.bmp",
                                               "c.jpg"}));
    // The pairs follow their entries.
    const char* want[][2] = {{"a.bmp", "a.jpg"}, {"b.bmp", "b.jpg"}, {"c.bmp", "a.jpg"}};
    for (size_t k = 0; k < pairs.size(); k++) {
        EXPECT_EQ(entries[pairs[k].bitmap].name, want[k][0]);
        EXPECT_EQ(entries[pairs[k].jpeg].name, want[k][1]);
    }
}

} // namespace
