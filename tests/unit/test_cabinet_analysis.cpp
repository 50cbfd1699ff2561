// The builder's cabinet analysis: which cabinets it takes and why it refuses the others,
// and that no damaged cabinet crashes it or gets a stage that does not give its bytes back.
#include <gtest/gtest.h>

#include <functional>

#include "builder/analysers/archive/cabinet.h"
#include "builder/engine/optimize.h"
#include "common/bytes.h"
#include "stages/archive/cabinet_stage.h"
#include "support/cabinet_fixtures.h"

namespace {

// Builds small cabinets, spoils one thing in them at a time and checks what the analyser makes of
// the result. files() holds the shared contents and cabinet() packs them into two folders. The
// refusal table edits a fresh copy for each case, and parse_cabinet must turn it down with the
// expected text. The last test works one level higher: expect_sound_plan runs plan_file on a
// damaged file and checks that the pieces cover it and that each chosen stage rebuilds its
// stretch.
const std::vector<TestCabFile>& files() {
    static const std::vector<TestCabFile> f = {
        {"a.txt", text_bytes(70000, 1), 0}, {"b.bin", random_bytes(3000, 2), 0}, {"c.txt", text_bytes(20000, 3), 1}};
    return f;
}

// Folder 0 is MSZIP (type 1) and folder 1 is stored (type 0), so one cabinet exercises both kinds.
Bytes cabinet(TestMszip m = TestMszip::own_encoder) { return make_test_cabinet(files(), {.folder_types = {1, 0}, .mszip = m}); }

// Read from the header on demand, so the edits follow the cabinet's own layout instead of a fixed
// offset.
uint32_t files_at(const Bytes& c) { return get_le32(&c[CFH_FILES_OFFSET]); }

struct RefusalCase {
    const char* why;
    std::function<void(Bytes*)> edit;
};

// The text is compared as well as the verdict, so a cabinet refused for another reason fails its
// case. In 0x1503 the low four bits are 3, the LZX type. The 'X' overwrites the first byte of the
// CK signature that opens an MSZIP block. A size of 0xFFFF runs well past the 20000 bytes stored
// in folder 1.
const RefusalCase REFUSALS[] = {
    {"size outside the file", [](Bytes* c) { put_le32(&(*c)[CFH_CABINET_SIZE], static_cast<uint32_t>(c->size() + 1)); }},
    {"reserved header fields in use", [](Bytes* c) { (*c)[CFH_RESERVED2] = 1; }},
    {"part of a cabinet set", [](Bytes* c) { put_le16(&(*c)[CFH_FLAGS], CAB_FLAG_NEXT); }},
    {"entries outside the cabinet", [](Bytes* c) { put_le16(&(*c)[CFH_FILE_COUNT], 60000); }},
    {"entries outside the cabinet", [](Bytes* c) { put_le16(&(*c)[files_at(*c) + CFFILE_FOLDER], 7); }},
    {"LZX or Quantum folder", [](Bytes* c) { put_le16(&(*c)[CAB_HEADER_FIXED + CFFOLDER_TYPE], 0x1503); }},
    {"damaged data block", [](Bytes* c) { (*c)[get_le32(&(*c)[CAB_HEADER_FIXED]) + CFDATA_HEADER] = 'X'; }},
    {"data block outside the cabinet",
     [](Bytes* c) { put_le16(&(*c)[get_le32(&(*c)[CAB_HEADER_FIXED + CFFOLDER_SIZE]) + CFDATA_COMPRESSED], 0xFFFF); }},
    {"continued file", [](Bytes* c) { put_le16(&(*c)[files_at(*c) + CFFILE_FOLDER], CAB_FOLDER_CONTINUED_FROM_PREV); }},
    {"files out of order", [](Bytes* c) { put_le32(&(*c)[files_at(*c) + CFFILE_FOLDER_OFFSET], 5); }},
};

TEST(CabinetAnalysis, RefusesWhatTheStageCannotCarry) {
    for (const RefusalCase& r : REFUSALS) {
        Bytes c = cabinet();
        r.edit(&c);
        CabinetInfo info;
        std::string why;
        EXPECT_FALSE(parse_cabinet(c, 0, &info, &why)) << r.why;
        EXPECT_EQ(why, r.why);
    }
}

// Inflating each block with the one before: own-encoder blocks need it, zlib's do not.
TEST(CabinetAnalysis, ReadsFoldersAndKnowsIndependentBlocks) {
    for (TestMszip m : {TestMszip::own_encoder, TestMszip::zlib_blocks}) {
        const Bytes c = cabinet(m);
        CabinetInfo info;
        std::string why;
        ASSERT_TRUE(parse_cabinet(c, 0, &info, &why)) << why;
        ASSERT_EQ(info.folders.size(), 2u);
        Bytes folder0 = files()[0].data;
        append_bytes(&folder0, files()[1].data);
        EXPECT_TRUE(info.folders[0].data == folder0);
        EXPECT_TRUE(info.folders[1].data == files()[2].data);
        // 70000 + 3000 = 73000 bytes in blocks of 32768: two full ones and a last one of 7464.
        EXPECT_EQ(info.folders[0].blocks.size(), 3u);
        EXPECT_EQ(info.folders[0].independent, m == TestMszip::zlib_blocks);
    }
}

// Every piece of a plan gives back its stretch of the file; stages only where verified.
void expect_sound_plan(const Bytes& file) {
    SearchCounters counters;
    const FilePlan plan = plan_file(file, {}, &counters);
    uint64_t at = 0;
    for (const FilePiece& p : plan.pieces) {
        // Each piece must start where the one before ended; with the size check after the loop
        // this rules out gaps, overlaps and a missing tail.
        ASSERT_EQ(p.begin, at);
        at = p.end;
        if (p.type) {
            EXPECT_TRUE(rebuild_matches(p.type, p.input, p.record, std::span<const uint8_t>(file).subspan(p.begin, p.end - p.begin)));
        }
    }
    EXPECT_EQ(at, file.size());
}

TEST(CabinetAnalysis, DamagedCabinetsNeverGetAStageThatFails) {
    for (TestMszip m : {TestMszip::own_encoder, TestMszip::zlib_blocks}) {
        // One-letter names keep the header, folder and file entries to 36 + 2 * 8 + 2 * (16 + 2) =
        // 88 bytes, which the byte-by-byte part of the sweep covers.
        const Bytes good = make_test_cabinet({{"a", text_bytes(40000, 4), 0}, {"b", random_bytes(500, 5), 1}},
                                             {.folder_types = {1, 0}, .mszip = m});
        // Every header and entry byte changed, then bytes across the data blocks.
        for (size_t i = 0; i < good.size(); i += i < 90 ? 1 : 2999) {
            for (uint8_t x : {uint8_t{0x01}, uint8_t{0xFF}}) {
                Bytes c = good;
                c[i] ^= x;
                expect_sound_plan(c);
            }
        }
        // Cut files, beginning with the empty one at n = 0, whose plan must cover zero bytes.
        for (size_t n = 0; n < good.size(); n += 4001) expect_sound_plan(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    }
}

} // namespace
