// Stage types 5 (zlib streams) and 13 (ZIP archives, stream lists) run by the real stubs:
// each case is one file whose bytes are one stage's input, with the stage's record, in a
// package built by the builder library; the extracted file must be the expected bytes,
// or the run must end with the expected error code.
#include <gtest/gtest.h>

#include <functional>

#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"
#include "builder/deflate/trace.h"
#include "builder/analysers/deflate/zip.h"
#include "builder/engine/stream_layout.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/core/stage_table.h"
#include "stages/deflate/tuned_deflate.h"
#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

struct Built {
    Bytes input;
    Bytes record;
    bool with_record = true;
    Bytes want;
};

struct StageCase {
    const char* name;
    uint32_t type;
    std::function<Built()> build;
    const char* error = nullptr; // the tail of the expected error code; null: success
};

// --- type-5 records ---------------------------------------------------------------------

ZlibEntry zlib_entry(uint32_t prefix, uint32_t data_len, int level, int window_bits = 15, int mem_level = 8,
                     int flush = 0, uint32_t feed_step = 0) {
    ZlibEntry e = {};
    e.prefix_len = prefix;
    e.data_len = data_len;
    e.feed_step = feed_step;
    e.params = zlib_params(level, window_bits, mem_level, false, flush);
    return e;
}

void add_entry(Bytes* record, const ZlibEntry& e) {
    uint8_t b[ZLIB_PATCHED_ENTRY_SIZE];
    record->insert(record->end(), b, b + put_zlib_entry(&e, b));
}

// The stream a tail patch gives: the encoder's output with the ten bytes before the
// Adler-32 trailer replaced and the trailer moved `cut` bytes towards the start; a gap a
// long negative cut opens is zeros.
Built tail_patch_case(int8_t cut) {
    Built b;
    const Bytes data = text_bytes(30000, 5);
    const Bytes pre = bytes_of("PRE");
    append_bytes(&b.input, pre);
    append_bytes(&b.input, data);
    ZlibEntry e = zlib_entry(3, static_cast<uint32_t>(data.size()), 6);
    e.has_tail_patch = 1;
    e.tail_cut = cut;
    for (int i = 0; i < 10; i++) e.tail_bytes[i] = static_cast<uint8_t>(0xA0 + i);
    add_entry(&b.record, e);
    Bytes enc = tuned_bytes(data, {});
    const Bytes trailer(enc.end() - 4, enc.end());
    const size_t n = enc.size() - cut;
    enc.resize(std::max(enc.size(), n));
    std::copy(e.tail_bytes, e.tail_bytes + 10, enc.begin() + static_cast<long>(n - 14));
    std::copy(trailer.begin(), trailer.end(), enc.begin() + static_cast<long>(n - 4));
    enc.resize(n);
    b.want = pre;
    append_bytes(&b.want, enc);
    return b;
}

// --- type-13 records --------------------------------------------------------------------

// A stream list: pieces of plain bytes around raw streams (level 6) and one copied stretch.
Built stream_list_case(size_t big, int32_t length_error) {
    Built b;
    b.record.push_back(1);
    // Long repeats keep the encoders quick on a stream that spans several windows.
    Bytes a = text_bytes(big < 100000 ? big : 100000, 1);
    while (a.size() < big) a.push_back(a[a.size() - 99991]);
    const Bytes c = random_bytes(5000, 2), d = text_bytes(777, 3);
    const Bytes ra = tuned_bytes(a, {.window_bits = -15});
    const Bytes rd = tuned_bytes(d, {.level = 9, .window_bits = -15, .mem_level = 9});
    const Bytes p1 = bytes_of("<head>"), s1 = bytes_of("<after a>"), p3 = bytes_of("<d>"), tail = bytes_of("<tail>");
    add_descriptor(&b.record, descriptor(6, static_cast<uint32_t>(a.size()), static_cast<int32_t>(ra.size()) + length_error, 9));
    add_descriptor(&b.record, descriptor(0, static_cast<uint32_t>(c.size()), 0, 0));
    add_descriptor(&b.record, descriptor(3, static_cast<uint32_t>(d.size()), static_cast<int32_t>(rd.size()), 0,
                                         descriptor_flags(9, 9, false)));
    add_descriptor(&b.record, descriptor(ZIP_TERMINATOR, 0, -1, static_cast<uint32_t>(tail.size())));
    for (const Bytes* x : {&p1, static_cast<const Bytes*>(&a), &s1, &c, &p3, &d, &tail}) append_bytes(&b.input, *x);
    for (const Bytes* x : {&p1, &ra, &s1, &c, &p3, &rd, &tail}) append_bytes(&b.want, *x);
    return b;
}

// A ZIP-mode case: the archive a streaming writer makes (want), and the stage input and
// record that give it.  The directory lists the members in `order`; the input carries
// 0xEE where the stage must write CRCs, sizes and offsets.  edit changes the result.
Built zip_mode_case(const std::vector<TestZipMember>& members, const std::vector<size_t>& order,
                    const std::function<void(Built*, ZipArchive*)>& edit = nullptr) {
    Built b;
    TestZipOptions o;
    o.streaming = true;
    o.directory_order = order;
    b.want = make_test_zip(members, o);
    ZipArchive zip;
    std::string why;
    EXPECT_TRUE(parse_zip(b.want, &zip, &why)) << why;
    b.record.push_back(0);
    add_u16(&b.record, static_cast<uint16_t>(zip.members.size()));
    for (const ZipMember& m : zip.members) add_u16(&b.record, static_cast<uint16_t>(m.directory_position));
    for (size_t i = 0; i < zip.members.size(); i++) {
        const ZipMember& m = zip.members[i];
        const TestZipMember& t = members[i];
        append_bytes(&b.input, std::span<const uint8_t>(b.want).subspan(m.header_offset, m.header_len));
        append_bytes(&b.input, t.data); // deflated members go in uncompressed
        const uint32_t n = static_cast<uint32_t>(t.data.size());
        if (m.method == 8)
            add_descriptor(&b.record, descriptor(m.header_len, n, static_cast<int32_t>(m.compressed_size), 0));
        else
            add_descriptor(&b.record, descriptor(m.header_len, n, n ? -1 : 0, 0));
    }
    Bytes dir(b.want.begin() + static_cast<long>(zip.directory_offset), b.want.end());
    for (const ZipMember& m : zip.members) {
        memset(&dir[m.directory_entry - zip.directory_offset + ZIP_CENTRAL_CRC], 0xEE, 12);
        memset(&dir[m.directory_entry - zip.directory_offset + ZIP_CENTRAL_LOCAL_OFFSET], 0xEE, 4);
    }
    memset(&dir[zip.directory_end - zip.directory_offset + ZIP_END_DIRECTORY_OFFSET], 0xEE, 4);
    append_bytes(&b.input, dir);
    add_descriptor(&b.record, descriptor(ZIP_TERMINATOR, ZIP_TERMINATOR, 0, static_cast<uint32_t>(dir.size())));
    if (edit) edit(&b, &zip);
    return b;
}

const std::vector<TestZipMember>& zip_members() {
    static const std::vector<TestZipMember> m = {
        {"a.txt", text_bytes(40000, 7)},
        {"dir/", {}, 0},
        {"stored.bin", random_bytes(3000, 8), 0},
        {"empty.txt", {}},  // deflated: the two bytes of an empty final block
        {"b.txt", text_bytes(300, 9), 8, 9, 9},
    };
    return m;
}

const StageCase CASES[] = {
    {"ZlibRecordWithoutEntries", 5,
     [] {
         Built b;
         b.input = random_bytes(3000, 1);
         b.want = b.input;
         return b;
     }},
    {"ZlibStreamsWithPrefixesAndTail", 5,
     [] {
         Built b;
         const Bytes a = text_bytes(100000, 2), c = text_bytes(5000, 3);
         const Bytes pre = bytes_of("header"), mid = random_bytes(50, 4), tail = bytes_of("the rest");
         add_entry(&b.record, zlib_entry(6, static_cast<uint32_t>(a.size()), 6));
         add_entry(&b.record, zlib_entry(50, static_cast<uint32_t>(c.size()), 9, 12, 9));
         for (const Bytes* x : {&pre, &a, &mid, &c, &tail}) append_bytes(&b.input, *x);
         const Bytes za = zlib_deflate(a, 6), zc = tuned_bytes(c, {.level = 9, .window_bits = 12, .mem_level = 9});
         for (const Bytes* x : {&pre, &za, &mid, &zc, &tail}) append_bytes(&b.want, *x);
         return b;
     }},
    {"ZlibFeedStepsWithSyncFlush", 5,
     [] {
         Built b;
         b.input = text_bytes(50000, 5);
         add_entry(&b.record, zlib_entry(0, 50000, 6, 15, 8, 2, 4096));
         b.want = tuned_bytes(b.input, {.feed_step = 4096, .flush = 2});
         return b;
     }},
    {"ZlibFeedStepAtLeastTheDataGoesInAtOnce", 5,
     [] {
         Built b;
         b.input = text_bytes(20000, 6);
         add_entry(&b.record, zlib_entry(0, 20000, 5, 15, 8, 3, 20000));
         b.want = tuned_bytes(b.input, {.level = 5, .flush = 3});
         // One flush-mode call: a single empty stored block, at the end of the data.
         DeflateTrace t;
         EXPECT_TRUE(trace_deflate(std::span<const uint8_t>(b.want).subspan(2), &t));
         EXPECT_EQ(flush_pattern(t, 20000).feed_step, 0u);
         return b;
     }},
    {"ZlibStreamLongerThanDataPlus100", 5,
     [] {
         // Level 0 with memory level 1 stores 507-byte blocks: 5 bytes more for each.
         Built b;
         b.input = random_bytes(20000, 7);
         add_entry(&b.record, zlib_entry(0, 20000, 0, 15, 1));
         return b;
     },
     ".6717.181.25.2.25021"},
    {"ZlibTailPatchCutsTheStream", 5, [] { return tail_patch_case(3); }},
    {"ZlibNegativeTailCutLengthensTheStream", 5, [] { return tail_patch_case(-5); }},
    {"ZlibLongNegativeTailCutFillsZeros", 5, [] { return tail_patch_case(-40); }},
    {"ZlibTailPatchOutsideTheStream", 5,
     [] {
         Built b;
         b.input = text_bytes(100, 8);
         ZlibEntry e = zlib_entry(0, 100, 6);
         e.has_tail_patch = 1;
         e.tail_cut = 120;
         add_entry(&b.record, e);
         return b;
     },
     ".6717.195.25.2.25021"},
    {"ZlibRecordMissing", 5,
     [] {
         Built b;
         b.input = text_bytes(100, 9);
         b.with_record = false;
         return b;
     },
     ".6717.211.25.2.25021"},
    {"StreamListAcrossWindowsAndBlocks", 13, [] { return stream_list_case(ZIP_WINDOW_SIZE + 300000, 0); }},
    {"StreamListLengthMismatch", 13, [] { return stream_list_case(1000, 1); }, ".6717.298.33.2.25021"},
    {"ZipModeDescriptorsAndDirectory", 13, [] { return zip_mode_case(zip_members(), {3, 0, 4, 2, 1}); }},
    {"ZipModeEmptyMemberGetsZeroCrcAndSizes", 13,
     [] { return zip_mode_case({{"empty/", {}, 0}, {"x.txt", text_bytes(1000, 1)}}, {1, 0}); }},
    {"ZipModeLocalHeaderWithoutSignature", 13,
     [] {
         return zip_mode_case(zip_members(), {}, [](Built* b, ZipArchive*) { b->input[0] = 'X'; });
     },
     ".6717.457.33.2.25021"},
    {"ZipModeNoEndRecordAfterTheEntries", 13,
     [] {
         return zip_mode_case(zip_members(), {}, [](Built* b, ZipArchive*) { b->input[b->input.size() - 22] = 'X'; });
     },
     ".6717.414.33.2.25021"},
    {"ZipModeDirectoryIndexOutOfRange", 13,
     [] {
         return zip_mode_case(zip_members(), {}, [](Built* b, ZipArchive*) { b->record[3] = 9; });
     },
     ".6717.407.33.2.25021"},
    {"ZipModeLocalHeaderBeyondItsBuffer", 13,
     [] {
         return zip_mode_case(zip_members(), {}, [](Built* b, ZipArchive*) { put_le32(&b->record[3 + 10], ZIP_HEADER_BUFFER + 1); });
     },
     ".6717.460.33.2.25021"},
    {"RecordEndsBeforeItsTerminator", 13,
     [] {
         Built b = stream_list_case(1000, 0);
         b.record.resize(b.record.size() - STREAM_DESCRIPTOR_SIZE);
         return b;
     },
     ".6717.330.33.2.25021"},
    {"ZipRecordMissing", 13,
     [] {
         Built b;
         b.input = text_bytes(100, 9);
         b.with_record = false;
         return b;
     },
     ".6702.32.67.2.25021"},
};

class DeflateStages : public StubCaseTest {};

TEST_P(DeflateStages, Rebuilds) {
    const StageCase& c = CASES[std::get<1>(GetParam())];
    const Built b = c.build();
    std::vector<PackRecord> records;
    if (b.with_record) records.push_back({find_stage_type(c.type)->tag, 0, b.record});
    const PackagePlan plan = one_file_plan("rebuilt", static_cast<uint32_t>(b.want.size()), stage_chain({c.type}, b.input), records);
    expect_file_rebuilt(target(), plan, "rebuilt", b.want, c.error);
}

// A type-5 stage nested in another: the inner one (started second) deflates the data at
// level 1 with its record instance 1, the outer one deflates that stream again at level 9
// with instance 0.  Instances follow the order in which the stages start, not the order
// in which their threads happen to run.
class NestedStages : public StubTest<Target> {};

TEST_P(NestedStages, SameTypeTakesInstancesInStartOrder) {
    const Bytes data = text_bytes(50000, 12);
    const Bytes inner = tuned_bytes(data, {.level = 1});
    const Bytes want = tuned_bytes(inner, {.level = 9});
    Bytes outer_record, inner_record;
    add_entry(&outer_record, zlib_entry(0, static_cast<uint32_t>(inner.size()), 9));
    add_entry(&inner_record, zlib_entry(0, static_cast<uint32_t>(data.size()), 1));
    const PackagePlan plan = one_file_plan("rebuilt", static_cast<uint32_t>(want.size()),
                                           stage_chain({STAGE_ZLIB, STAGE_ZLIB}, data),
                                           {{TAG_ZLIB, 0, outer_record}, {TAG_ZLIB, 1, inner_record}});
    TempDir work;
    const StubRun run = pack_and_run(target(), plan, work.path);
    ASSERT_EQ(run.result.status, 0) << run.result.output << error_log_text(run.package);
    EXPECT_TRUE(read_file(work / "out/rebuilt") == want);
}

INSTANTIATE_ON_EVERY_STUB(NestedStages);

INSTANTIATE_CASES_ON_EVERY_STUB(DeflateStages, CASES);

} // namespace
