// Stage types 7 (PNG), 14 (GIF) and 3 (compound file) run by the real stubs: each case is
// one file rebuilt by one stage (or a PNG around a nested zlib stage) in a package built by
// the builder library; the extracted file must equal the source, or the run must end
// through the error path with the expected code and leave no file behind.
#include <gtest/gtest.h>

#include <functional>

#include "builder/analysers/archive/compound.h"
#include "builder/analysers/deflate/png.h"
#include "builder/analysers/core/stage_trial.h"
#include "builder/engine/stream_layout.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/compound_stage.h"
#include "stages/archive/gif_stage.h"
#include "stages/deflate/zlib_stage.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"
#include "support/image_fixtures.h"

namespace {

struct Layer {
    uint32_t type;
    uint32_t tag;
    Bytes record;
};

struct Built {
    std::vector<Layer> layers; // outermost first
    Bytes input;               // of the innermost stage
    Bytes want;
    // When set, input[inner_begin, inner_end) reaches the innermost stage as the output
    // of a pass-through stage nested there.
    size_t inner_begin = 0, inner_end = 0;
    Bytes after; // when not empty: a plain file that follows in the package
};

struct ImageCase {
    const char* name;
    std::function<Built()> build;
    const char* error = nullptr; // part of the expected error code; null: success
};

void put32(Bytes* b, uint32_t v) {
    uint8_t w[4];
    put_le32(w, v);
    b->insert(b->end(), w, w + 4);
}

Built png_built(bool nested) {
    Built b;
    Bytes pixels = text_bytes(70000, 3);
    const Bytes z = zlib_deflate(pixels, 6);
    std::vector<Bytes> idat;
    for (size_t at = 0; at < z.size(); at += 8192) idat.emplace_back(z.begin() + static_cast<long>(at), z.begin() + static_cast<long>(std::min(z.size(), at + 8192)));
    b.want = make_png(idat);
    PngSplit s;
    std::string why;
    EXPECT_TRUE(split_png(b.want, &s, &why)) << why;
    b.layers.push_back({7, TAG_PNG, s.record});
    if (!nested) {
        b.input = s.image_data;
        return b;
    }
    ZlibEntry e = {};
    e.data_len = static_cast<uint32_t>(pixels.size());
    e.params = zlib_params(6, 15, 8, false, 0);
    Bytes rec(ZLIB_PATCHED_ENTRY_SIZE);
    rec.resize(put_zlib_entry(&e, rec.data()));
    b.layers.push_back({5, TAG_ZLIB, rec});
    b.input = pixels;
    return b;
}

// Two images: one plain greedy one, one with a clear after pixel 3000.
Built gif_built() {
    Built b;
    const Bytes a = text_bytes(20000, 4), c = text_bytes(5000, 5);
    Bytes rec;
    const Bytes v1 = bytes_of("GIF89a....image one"), v2 = Bytes{0, ',', 1, 2}, v3 = Bytes{0, ';'};
    auto image = [&](const Bytes& verbatim, uint32_t count) {
        put32(&rec, static_cast<uint32_t>(verbatim.size()));
        append_bytes(&rec, verbatim);
        put32(&rec, 8);
        put32(&rec, count);
        put32(&rec, 1);
        put32(&rec, 255);
    };
    image(v1, 20000);
    image(v2, 5000);
    put32(&rec, static_cast<uint32_t>(v3.size()));
    append_bytes(&rec, v3);
    put32(&rec, 0);
    // cut points: each image's end entry and the step after it
    for (uint32_t x : {20000u + 1, 0xFFFFFFFFu, 5000u + 1, 0xFFFFFFFFu}) put32(&rec, x);
    put32(&rec, 4);
    // segments: image one has one, image two a clear at 3000 and then one more
    for (uint32_t x : {GIF_NO_SEGMENT_END, 3000u, GIF_NO_SEGMENT_END}) put32(&rec, x);
    for (uint16_t l : {4095, 4095, 4095}) {
        rec.push_back(static_cast<uint8_t>(l));
        rec.push_back(static_cast<uint8_t>(l >> 8));
    }
    put32(&rec, 3);
    b.layers.push_back({14, TAG_GIF, rec});
    b.input = a;
    append_bytes(&b.input, c);
    // The stage's own code on memory gives the file this package must extract.
    const TrialStage st = {14, rec};
    const TrialResult r = run_stage_trial(std::span(&st, 1), b.input);
    EXPECT_EQ(r.failure.line, 0u);
    b.want = r.output;
    return b;
}

Built cfb_built(const std::function<void(Built*)>& change = nullptr) {
    Built b;
    std::vector<TestCfbEntry> e(4);
    e[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    e[1] = {2, "big", random_bytes(70000, 1), 2, 3, 0xFFFFFFFF};
    e[2] = {2, "small", text_bytes(700, 2), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    e[3] = {2, "other", text_bytes(9000, 3), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    b.want = make_cfb(e, {.free_sectors = 2});
    CompoundSplit s;
    std::string why;
    EXPECT_TRUE(split_compound(b.want, &s, &why)) << why;
    b.layers.push_back({3, TAG_OLE, s.record});
    b.input = s.input;
    if (change) change(&b);
    return b;
}

size_t cfb_entry_offset(const Bytes& file, size_t i) {
    return 4 + 512 + (get_le32(&file[0x2C]) + get_le32(&file[0x40])) * 512 + i * 128;
}

void cfb_larger_file(Built* b) {
    uint8_t* size = &b->layers[0].record[b->layers[0].record.size() - 8];
    put_le32(size, get_le32(size) + 0x10000);
}

const ImageCase CASES[] = {
    {"PngAroundItsImageData", [] { return png_built(false); }},
    {"PngAroundANestedZlibStage", [] { return png_built(true); }},
    {"PngChunkLengthNear4GiB",
     [] {
         Built b = png_built(false);
         Bytes& r = b.layers[0].record;
         put_le32(&r[4 + get_le32(&r[0]) + 4], 0xFFFFFFFC);
         return b;
     },
     ".6717.147.27."},
    {"PngRecordMissing",
     [] {
         Built b = png_built(false);
         b.layers[0].tag = TAG_ZLIB;
         return b;
     },
     ".6717.205.27."},
    {"GifImagesWithClearsAndSubBlocks", [] { return gif_built(); }},
    {"GifPixelAtOrAbove2PowerB",
     [] {
         Built b = gif_built();
         put_le32(&b.layers[0].record[4 + 19], 2); // code size 2, pixels far above 3
         return b;
     },
     ".6717.420.34."},
    {"CompoundFileSectorBySector", [] { return cfb_built(); }},
    {"CompoundSiblingCycle",
     [] {
         return cfb_built([](Built* b) { put_le32(&b->layers[0].record[cfb_entry_offset(b->want, 2) + CFB_ENTRY_LEFT], 1); });
     },
     ".6717.280.23."},
    // A larger file size adds free sectors the input does not hold: the stage must fail
    // on its own input, and with an inner stage feeding it (where in_total bounds nothing)
    // the run must end when the data does, instead of waiting for ever.
    {"CompoundFileSizePastItsInput", [] { return cfb_built(cfb_larger_file); }, ".6717.235.23."},
    {"CompoundTrailingBytesPastItsInput",
     [] { return cfb_built([](Built* b) { put_le32(&b->layers[0].record[b->layers[0].record.size() - 4], 5000); }); },
     ".6717.235.23."},
    {"CompoundWithAnInnerStage",
     [] {
         return cfb_built([](Built* b) {
             b->inner_begin = 1000;
             b->inner_end = 20000;
         });
     }},
    {"CompoundWithAnInnerStageFileSizePastItsInput",
     [] {
         return cfb_built([](Built* b) {
             cfb_larger_file(b);
             b->inner_begin = 1000;
             b->inner_end = 20000;
         });
     },
     ".6717.660.20."},
    // The same with another file after it: the scheduler writes that file while the stage
    // waits, which used to leave the run waiting for ever.
    {"CompoundWithAnInnerStageFileSizePastItsInputAndAFileAfterIt",
     [] {
         return cfb_built([](Built* b) {
             cfb_larger_file(b);
             b->inner_begin = 1000;
             b->inner_end = 20000;
             b->after = text_bytes(3000, 9);
         });
     },
     ".6717.660.20."},
    {"CompoundSectorSizeOtherThan512",
     [] { return cfb_built([](Built* b) { b->layers[0].record[4 + CFB_SECTOR_SHIFT_OFFSET] = 12; }); },
     ".6717.250.23."},
};

class ImageStagesE2E : public StubCaseTest {};

TEST_P(ImageStagesE2E, Rebuilds) {
    const ImageCase& c = CASES[std::get<1>(GetParam())];
    const Built b = c.build();
    std::vector<uint32_t> types;
    std::vector<PackRecord> records;
    for (const Layer& x : b.layers) {
        types.push_back(x.type);
        records.push_back({x.tag, 0, x.record});
    }
    StreamLayout l;
    if (!b.inner_end) {
        l = stage_chain(types, b.input);
    } else {
        l.file_start();
        for (uint32_t t : types) l.stage(t);
        const std::span<const uint8_t> in(b.input);
        const Bytes frame = bytes_of("head");
        l.bytes(in.first(b.inner_begin));
        l.stage(STAGE_PASS_THROUGH);
        l.bytes(frame);
        l.bytes(in.subspan(b.inner_begin, b.inner_end - b.inner_begin));
        l.bytes(frame);
        l.resume();
        l.bytes(in.subspan(b.inner_end));
        for (size_t i = 0; i < types.size(); i++) l.resume();
    }
    if (!b.after.empty()) {
        l.file_start();
        l.bytes(b.after);
    }
    PackagePlan plan = one_file_plan("rebuilt", static_cast<uint32_t>(b.want.size()), l, records);
    if (!b.after.empty()) {
        PackEntry e = plan.entries[0];
        e.name = "after";
        e.size = static_cast<uint32_t>(b.after.size());
        plan.entries.push_back(e);
    }
    expect_file_rebuilt(target(), plan, "rebuilt", b.want, c.error);
}

INSTANTIATE_CASES_ON_EVERY_STUB(ImageStagesE2E, CASES);

} // namespace
