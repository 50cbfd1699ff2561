// Writes the fuzz targets' seed corpora from the tests' own fixtures, at build time:
//   DIR/tables            package bodies (after the start marker, unscrambled) of small packages
//   DIR/builder           archives and streams of every format the analysers know
//   DIR/segments          segment tables of the builder's shape, nested ones, and data
//   DIR/stage-NAME        per stage-table row: the records trov-pack plans for the
//                         builder seeds, each with the data the stage rebuilds from
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/analysers/archive/cabinet.h"
#include "builder/engine/optimize.h"
#include "fuzz_support.h"
#include "builder/analysers/archive/compound.h"
#include "builder/deflate/any_deflate_encode.h"
#include "builder/package/package_writer.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/archive/cabinet_stage.h"
#include "stages/archive/gif_stage.h"
#include "stages/archive/szdd_stage.h"
#include "stages/core/stage_table.h"
#include "support/cabinet_fixtures.h"
#include "support/deflate_fixtures.h"
#include "support/image_fixtures.h"
#include "support/iscab_fixtures.h"
#include "support/string_table_fixtures.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& dir, const std::string& name, const Bytes& data) {
    fs::create_directories(dir);
    FILE* f = fopen((dir / name).c_str(), "wb");
    if (!f || (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size())) {
        fprintf(stderr, "make_seeds: cannot write %s\n", (dir / name).c_str());
        exit(1);
    }
    fclose(f);
}

Bytes package_body(const PackagePlan& plan) {
    Bytes out;
    std::string error;
    if (!build_package_bytes(plan, Bytes(1024, 0), &out, &error)) {
        fprintf(stderr, "make_seeds: %s\n", error.c_str());
        exit(1);
    }
    unscramble_bytes(out.data(), out.size());
    const PackageMarkers& m = package_markers();
    for (size_t i = 0; i + PACKAGE_MARKER_SIZE <= out.size(); i++)
        if (memcmp(out.data() + i, m.package_marker, PACKAGE_MARKER_SIZE) == 0)
            return Bytes(out.begin() + i + PACKAGE_MARKER_SIZE, out.end());
    fprintf(stderr, "make_seeds: no marker in a built package\n");
    exit(1);
}

// A stage target's input: the record's 16-bit length, the record, the stage's input.
Bytes stage_seed(const Bytes& record, const Bytes& input) {
    Bytes seed = {static_cast<uint8_t>(record.size()), static_cast<uint8_t>(record.size() >> 8)};
    seed.insert(seed.end(), record.begin(), record.end());
    seed.insert(seed.end(), input.begin(), input.end());
    return seed;
}

// Records and inputs made by the tests' fixtures for the stages trov-pack plans from
// files the builder seeds do not include (layouts only the fixtures can make here).
void fixture_stage_seeds(const fs::path& root, const Bytes& text) {
    const fs::path stage = root / "stage-";
    std::vector<TestCfbEntry> entries(4);
    entries[0] = {5, "Root Entry", {}, 0xFFFFFFFF, 0xFFFFFFFF, 1};
    entries[1] = {2, "big", text_bytes(5000, 4), 2, 3, 0xFFFFFFFF};
    entries[2] = {2, "small", text_bytes(300, 5), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    entries[3] = {2, "third", text_bytes(700, 6), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    CompoundSplit cfb;
    std::string why;
    if (split_compound(make_cfb(entries), &cfb, &why))
        put(stage.string() + "compound-file", "streams", stage_seed(cfb.record, cfb.input));

    // A cabinet's stage input names its record's instance and carries the files' data.
    const Bytes cabinet = make_test_cabinet({{"a.txt", text}, {"b.txt", text_bytes(700, 3)}});
    CabinetInfo cab;
    if (parse_cabinet(cabinet, 0, &cab, &why)) {
        Bytes record(cab_record_size(0));
        put_cab_record(-1, nullptr, 0, record.data());
        put(stage.string() + "cabinet", "two-files", stage_seed(record, cabinet_stage_input(cabinet, cab, 0)));
    }

    Bytes pixels = text_bytes(2000, 7);
    for (uint8_t& p : pixels) p %= 16;
    const GifTails tails{{4095}, {GIF_NO_SEGMENT_END}, {5, 0xFFFFFFFF}};
    put(stage.string() + "GIF", "four-pixels", stage_seed(gif_record({{2, {0, 0, 0, 0}, {2}}}, tails), {0, 0, 0, 0}));
    put(stage.string() + "GIF", "two-images",
        stage_seed(gif_record({{4, pixels, std::vector<uint32_t>(8, 255)}, {2, {1, 2, 3, 1}, {3}}},
                              GifTails{{4095, 700}, {GIF_NO_SEGMENT_END, GIF_NO_SEGMENT_END}, {100, 0xFFFFFFFF}}),
                   [&] {
                       Bytes in = pixels;
                       in.insert(in.end(), {1, 2, 3, 1});
                       return in;
                   }()));

    for (int version : {5, 6}) {
        TestIscabOptions o;
        o.version = version;
        const TestIscab cab =
            make_test_iscab({{"a.txt", text_bytes(2000, 8)}, {"b.bin", text_bytes(300, 9), 0}, {"c.txt", text_bytes(900, 10)}}, o);
        put(stage.string() + "InstallShield-cabinet-" + std::to_string(version), "three-files",
            stage_seed(iscab_record(cab, o), cab.input));
    }
    TestIscabOptions old;
    old.version = 5;
    old.old_layout = true;
    const TestIscab cab5 = make_test_iscab({{"a.txt", text_bytes(1500, 11)}}, old);
    put(stage.string() + "InstallShield-cabinet-5", "old-layout", stage_seed(iscab_record(cab5, old), cab5.input));

    put(stage.string() + "encrypted-string-table", "two-texts",
        stage_seed({}, plain_string_table(false, {{0, 1, u"hello"}, {5, 2, u"a longer text"}}, {1, 2, 3})));
    put(stage.string() + "encrypted-string-table", "large",
        stage_seed({}, plain_string_table(true, {{3, 0, u"x"}}, {}, 2, 1)));

    // Compiled help: time stamp, language, then names (kind 0, "*" opens a storage, "**"
    // closes it) with each stream's size.
    Bytes chm = {0x44, 0x33, 0x22, 0x11, 0x09, 0x04, 0, 0};
    for (const auto& [name, size] : std::vector<std::pair<std::string, int>>{{"*docs", -1}, {"a.htm", 2}, {"**", -1}, {"b", 1}}) {
        chm.push_back(0);
        chm.insert(chm.end(), name.begin(), name.end());
        chm.push_back(0);
        if (size >= 0) chm.insert(chm.end(), {static_cast<uint8_t>(size), 0, 0, 0});
    }
    put(stage.string() + "compiled-help-file", "tree", stage_seed(chm, {'1', '2', 'Z', '+', 'r'}));

    Bytes szdd = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', 't', 0, 0, 0, 0};
    put_le32(szdd.data() + SZDD_LENGTH_OFFSET, 3000);
    szdd.insert(szdd.end(), text.begin(), text.end());
    put(stage.string() + "SZDD-file", "text", stage_seed({}, szdd));

    // Deflate from any encoder: streams with stored, fixed and dynamic blocks (the stage
    // does not care which encoder made them), each entry's input the data.
    for (const auto& [name, level] : {std::pair{"dynamic", 9}, {"stored", 0}, {"fast", 1}}) {
        const Bytes stream = zlib_deflate(text, level, -15);
        Bytes entry;
        size_t length = 0;
        std::string why;
        if (plan_any_deflate(stream, text, &entry, &length, &why))
            put(stage.string() + "deflate-from-any-encoder", name, stage_seed(entry, text));
    }

}

PackagePlan small_plan() {
    PackagePlan plan;
    auto add = [&](const char* name, uint32_t parent, uint32_t attrs, uint32_t size) {
        PackEntry e;
        e.name = name;
        e.parent = parent;
        e.attributes = attrs;
        e.size = size;
        e.time = 132000000000000000ull + plan.entries.size();
        plan.entries.push_back(e);
    };
    add("dir", 0, 0x10, 0);
    add("a.txt", 1, 0x20, 5);
    add("empty", 1, 0x1000020, 0);
    add("b.bin", 0, 0x21, 3);
    plan.stream = {'h', 'e', 'l', 'l', 'o', 1, 2, 3};
    plan.records.push_back({TAG_EXE0, 0, {'a', '.', 't', 'x', 't', 0}});
    plan.records.push_back({TAG_DELD, 0, {}});
    return plan;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    fs::remove_all(root);

    // Tables: the usual layout, every table inline, no tables at all.
    PackagePlan plan = small_plan();
    put(root / "tables", "blocks", package_body(plan));
    for (auto& s : plan.layout.sources) s = TableSource::inline_bytes;
    plan.layout.name_encoding = 0;
    put(root / "tables", "inline", package_body(plan));
    plan.layout = {};
    plan.layout.no_tables = true;
    put(root / "tables", "none", package_body(plan));

    // Builder: one file of each format, small.
    const Bytes text = text_bytes(3000, 1);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"text", text},
        {"zlib", zlib_deflate(text, 9)},
        {"gzip", zlib_deflate(text, 6, 31)},
        {"zip", make_test_zip({{"a.txt", text}, {"b.txt", text_bytes(500, 2), 0}})},
        {"png", make_png({zlib_deflate(text, 6)})},
        {"cabinet", make_test_cabinet({{"a.txt", text}, {"b.txt", text_bytes(700, 3)}})},
    };
    for (const auto& [name, data] : files) put(root / "builder", name, data);

    // Stages: what the builder plans for those files.
    size_t row_count = 0;
    const StageTypeRow* rows = stage_type_rows(&row_count);
    const fs::path work = root / "work";
    for (const auto& [name, data] : files) {
        put(work, name, data);
        PackagePlan p;
        PackEntry e;
        e.name = name;
        e.attributes = 0x20;
        e.size = static_cast<uint32_t>(data.size());
        e.source = (work / name).string();
        p.entries.push_back(e);
        p.files_from_sources = true;
        OptimizeOptions options;
        options.threads = 1;
        options.only_paying = false;
        OptimizeReport report;
        std::string error;
        if (!optimize_deflate(&p, options, &report, &error)) continue;
        for (const PackRecord& r : p.records) {
            for (size_t i = 0; i < row_count; i++) {
                if (!rows[i].rebuild || rows[i].tag != r.tag || r.data.size() > 0xFFFF) continue;
                Bytes seed = {static_cast<uint8_t>(r.data.size()), static_cast<uint8_t>(r.data.size() >> 8)};
                seed.insert(seed.end(), r.data.begin(), r.data.end());
                seed.insert(seed.end(), text.begin(), text.end());
                put(root / ("stage-" + stage_target_name(rows[i].name)), name + "-" + std::to_string(r.instance), seed);
            }
        }
    }
    fs::remove_all(work);

    // Segments (fuzz_segments.cpp's input): a files byte, the entries as (16-bit offset,
    // kind), the data.
    auto segments = [&](const char* seed_name, uint8_t files_and_block, std::vector<std::pair<uint16_t, uint8_t>> t,
                        size_t data_len) {
        Bytes seed = {files_and_block, static_cast<uint8_t>(t.size())};
        for (auto [offset, kind] : t) seed.insert(seed.end(), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), kind});
        seed.insert(seed.end(), text.begin(), text.begin() + data_len);
        put(root / "segments", seed_name, seed);
    };
    segments("flat", 1 | 1 << 3, {{0, 0}, {0, 8}, {300, 1}, {400, 0}, {500, 8}, {900, 1}}, 1200);
    segments("nested", 0 | 2 << 3, {{0, 0}, {100, 8}, {200, 8}, {400, 1}, {600, 1}}, 900);
    segments("plain", 2, {{0, 0}, {10, 0}, {20, 0}}, 60);
    fixture_stage_seeds(root, text);
    // Every row gets at least a seed without a record.
    for (size_t i = 0; i < row_count; i++) {
        if (!rows[i].rebuild) continue;
        Bytes seed = {0, 0};
        seed.insert(seed.end(), text.begin(), text.begin() + 200);
        put(root / ("stage-" + stage_target_name(rows[i].name)), "no-record", seed);
    }
    return 0;
}
