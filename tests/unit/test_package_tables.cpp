// Round trips of the table area: the builder library writes a layout, the stub's reader
// reads it back.
#include <gtest/gtest.h>

#include <cstring>

#include "app/run_state.h"
#include "common/bytes.h"
#include "common/md5.h"
#include "package/byte_stream.h"
#include "package/entry_tables.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "package/package_tables.h"
#include "package/records.h"
#include "package/sections.h"
#include "support/e2e_support.h"
#include "support/package_state.h"

namespace {

using TS = TableSource;

PackagePlan sample_plan() {
    PackagePlan plan;
    auto add = [&](const char* name, uint32_t parent, uint32_t attrs, uint32_t size, uint64_t time) {
        PackEntry e;
        e.name = name;
        e.parent = parent;
        e.attributes = attrs;
        e.size = size;
        e.time = time;
        plan.entries.push_back(e);
    };
    add("dir", 0, 0x10, 0, 132000000000000001ull);
    add("a.txt", 1, 0x20, 5, 132000000000000002ull);
    add("sub", 1, 0x10, 0, 132000000000000003ull);
    add("empty", 3, 0x1000020, 0, 132000000000000004ull);
    add("b.bin", 3, 0x21, 3, 132000000000000005ull);
    plan.stream = {'h', 'e', 'l', 'l', 'o', 1, 2, 3};
    plan.records.push_back({TAG_EXE0, 0, {'a', '.', 't', 'x', 't', 0}});
    plan.records.push_back({TAG_ZLIB, 7, {1, 2, 3}});
    plan.records.push_back({TAG_ZLIB, 7, {4, 5}});
    plan.records.push_back({TAG_DELD, 0, {}});
    return plan;
}

struct Layout {
    const char* name;
    TS sources[6];
    int encoding;
    bool longest;
};

const Layout LAYOUTS[] = {
    {"all_blocks", {TS::header_block, TS::header_block, TS::header_block, TS::header_block, TS::header_block, TS::header_block}, -1, true},
    {"all_inline", {TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes}, 0, false},
    {"inline_between_blocks", {TS::header_block, TS::inline_bytes, TS::header_block, TS::inline_bytes, TS::header_block, TS::inline_bytes}, 1, true},
    {"records_in_block_only", {TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::header_block}, 2, false},
    {"zero_ended_with_longest", {TS::header_block, TS::header_block, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes, TS::inline_bytes}, 0, true},
};

class TableLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(TableLayouts, ReadBackExactly) {
    const Layout& l = GetParam();
    PackagePlan plan = sample_plan();
    for (int i = 0; i < 6; i++) plan.layout.sources[i] = l.sources[i];
    plan.layout.name_encoding = l.encoding;
    plan.layout.longest_paths = l.longest;
    TempDir dir;
    pack_plan(plan, linux_stub(), dir / "pkg");
    open_package_for_reading(dir / "pkg");
    ASSERT_TRUE(verify_package_digest(g_run.package_path));
    read_package_tables(&g_run.package_reader, g_run.package_path);

    ASSERT_EQ(entry_count(), plan.entries.size());
    for (uint32_t i = 0; i < entry_count(); i++) {
        EXPECT_STREQ(entry_name(i), plan.entries[i].name.c_str());
        EXPECT_EQ(entry_attributes(i), plan.entries[i].attributes);
        EXPECT_EQ(entry_time(i), plan.entries[i].time);
        EXPECT_EQ(entry_parent(i), plan.entries[i].parent);
    }
    ASSERT_EQ(g_entries.data_sizes.count, 2u);
    EXPECT_EQ(g_entries.data_sizes.items[0], 5u);
    EXPECT_EQ(g_entries.data_sizes.items[1], 3u);
    EXPECT_EQ(g_entries.max_dir_path_length, l.longest ? 7 : 0);   // dir/sub
    EXPECT_EQ(g_entries.max_file_path_length, l.longest ? 13 : 0); // dir/sub/empty, dir/sub/b.bin
    EXPECT_EQ(g_sections[3].unpacked_size, g_sections[0].unpacked_size + g_sections[1].unpacked_size + g_sections[2].unpacked_size);

    // Duplicates: the first is found, and after its release the second.
    TaggedRecord* z = find_record_instance(&g_records, TAG_ZLIB, 7);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->size, 3u);
    release_record(&g_records, TAG_ZLIB, 7, z);
    z = find_record_instance(&g_records, TAG_ZLIB, 7);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->size, 2u);
    EXPECT_EQ(z->data[0], 4);
    TaggedRecord* deld = find_record(&g_records, TAG_DELD);
    ASSERT_TRUE(deld);
    EXPECT_EQ(deld->size, 0u);
    EXPECT_TRUE(deld->data); // an empty heap block
    // The stub digest: MD5 of the stub from offset 1024, then its length.
    TaggedRecord* sfx5 = find_record(&g_records, TAG_SFX5);
    ASSERT_TRUE(sfx5);
    ASSERT_EQ(sfx5->size, SFX5_SIZE);
    std::vector<uint8_t> stub = read_file(linux_stub());
    uint8_t digest[16];
    md5_digest(stub.data() + 1024, stub.size() - 1024, digest);
    EXPECT_EQ(memcmp(sfx5->data, digest, 16), 0);
    EXPECT_EQ(get_le32(sfx5->data + 16), stub.size());
    reset_package_state();
}

INSTANTIATE_TEST_SUITE_P(Layouts, TableLayouts, ::testing::ValuesIn(LAYOUTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The progress window's total is section 3's decoded size plus the entry count; the
// decoders count every byte of sections 0 to 2 and the scheduler what the stages take, so
// the builder must put all of that there, or the bar stands at its end from the start.
TEST(PackageTables, ProgressTotalHoldsWhatTheExtractionCounts) {
    PackagePlan plan = sample_plan();
    plan.stream.assign(40000, 'x');
    for (size_t i = 0; i < plan.stream.size(); i++) plan.stream[i] = static_cast<uint8_t>(i * 7 + i / 251);
    plan.entries[1].size = 20000;
    plan.entries[4].size = 20000;
    // A pass-through stage over 100 bytes holding a compiled-help stage over 10, which
    // counts three times, and a stage over 1,000 bytes in the second file.
    std::vector<std::pair<uint32_t, uint32_t>> segments = {
        {0, SEG_FILE_START}, {50, STAGE_PASS_THROUGH}, {60, STAGE_CHM}, {70, SEG_RESUME}, {150, SEG_RESUME},
        {20000, SEG_FILE_START}, {20000, SEG_FILE_START}, {21000, STAGE_PASS_THROUGH}, {22000, SEG_RESUME}};
    PackRecord apos{TAG_APOS, 0, {}};
    for (auto [offset, type] : segments) {
        uint8_t b[8];
        put_le32(b, offset);
        put_le32(b + 4, type);
        apos.data.insert(apos.data.end(), b, b + 8);
    }
    plan.records.push_back(apos);
    TempDir dir;
    pack_plan(plan, linux_stub(), dir / "pkg");
    open_package_for_reading(dir / "pkg");
    read_package_tables(&g_run.package_reader, g_run.package_path);
    uint32_t decoded = g_sections[0].unpacked_size + g_sections[1].unpacked_size + g_sections[2].unpacked_size;
    EXPECT_GE(decoded, plan.stream.size());
    EXPECT_EQ(g_sections[3].unpacked_size, decoded + 100 + 3 * 10 + 1000);
    reset_package_state();
}

TEST(PackageTables, SingleEntryReadsNoParents) {
    PackagePlan plan;
    PackEntry e;
    e.name = "only";
    e.attributes = 0x10;
    plan.entries.push_back(e);
    TempDir dir;
    pack_plan(plan, linux_stub(), dir / "pkg");
    open_package_for_reading(dir / "pkg");
    read_package_tables(&g_run.package_reader, g_run.package_path);
    EXPECT_EQ(entry_count(), 1u);
    EXPECT_EQ(g_entries.parents.count, 1u);
    EXPECT_EQ(g_entries.data_sizes.count, 0u);
    reset_package_state();
}

TEST(PackageTables, CodeZeroLeavesNoRecords) {
    PackagePlan plan = sample_plan();
    plan.layout.no_tables = true;
    TempDir dir;
    pack_plan(plan, linux_stub(), dir / "pkg");
    open_package_for_reading(dir / "pkg");
    read_package_tables(&g_run.package_reader, g_run.package_path);
    EXPECT_EQ(g_records.records.count, 0u);
    EXPECT_FALSE(verify_stub_digest());
    reset_package_state();
}

TEST(PackageReader, RefillAcrossBufferAndRelativeSeekBack) {
    TempDir dir;
    std::vector<uint8_t> plain(3000);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> stored = plain;
    scramble_bytes(stored.data(), stored.size());
    write_file(dir / "f", stored);
    ByteStream r = {};
    reader_init(&r, 256);
    reader_open(&r, (dir / "f").c_str());
    reader_seek(&r, 100, 0);
    std::vector<uint8_t> got(600);
    ASSERT_EQ(stream_read_full(&r, got.data(), got.size()), got.size()); // crosses refills
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + 100));
    EXPECT_EQ(stream_read(&r, got.data(), 1000), 256u); // at most the capacity per call
    reader_seek(&r, -300, 1);                            // back into bytes read before
    uint8_t b[4];
    ASSERT_EQ(stream_read(&r, b, 4), 4u);
    EXPECT_EQ(b[0], plain[100 + 600 + 256 - 300]);
    reader_release(&r);
}

// Refusals end the run; the child's log names the site.
struct Refusal {
    const char* name;
    int exit_status;
    const char* log_fragment;
};

void expect_refused(PackagePlan plan, const Refusal& want) {
    TempDir dir;
    const std::string pkg = dir / "pkg";
    pack_plan(plan, linux_stub(), pkg);
    EXPECT_EXIT(
        {
            g_run.quiet_mode = 1;
            open_package_for_reading(pkg);
            read_package_tables(&g_run.package_reader, g_run.package_path);
            exit(0);
        },
        ::testing::ExitedWithCode(want.exit_status), "");
    std::string log = error_log_text(pkg);
    EXPECT_NE(log.find(want.log_fragment), std::string::npos) << want.name << ": " << log;
}

TEST(PackageTablesDeathTest, TwoByteNamesAreRefused) {
    PackagePlan plan = sample_plan();
    plan.layout.raw_name_encoding = NAMES_WIDE_LEN8;
    expect_refused(plan, {"encoding 3", 6702 & 0xFF, ".6702.583.01.2.25021"});
}

TEST(PackageTablesDeathTest, ChnhIsRefused) {
    PackagePlan plan = sample_plan();
    plan.records.push_back({TAG_CHNH, 0, {}});
    expect_refused(plan, {"CHNH", 6717 & 0xFF, ".6717.876.01.2.25021"});
}

TEST(PackageTablesDeathTest, MissingStartMarker) {
    TempDir dir;
    write_file(dir / "pkg", std::vector<uint8_t>(5000, 0x41));
    const std::string pkg = dir / "pkg";
    EXPECT_EXIT(
        {
            g_run.quiet_mode = 1;
            open_package_for_reading(pkg);
            read_package_tables(&g_run.package_reader, g_run.package_path);
            exit(0);
        },
        ::testing::ExitedWithCode(1804 & 0xFF), "");
    std::string log = error_log_text(pkg);
    EXPECT_NE(log.find(".1804.908.01.2.25021"), std::string::npos) << log;
    EXPECT_NE(log.find("The specified datatype is invalid."), std::string::npos) << log;
}

} // namespace
