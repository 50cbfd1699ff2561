// The builder's side of InstallShield cabinets: plan_iscab takes a header and its
// volumes apart and keeps the cabinet for the stage only when the stage's own rebuild
// gives every byte back; each way a cabinet can be beyond the stage leaves it plain.
#include "builder/analysers/deflate/installshield.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <map>

#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/iscab_stage.h"
#include "support/iscab_fixtures.h"

namespace {

// Tests plan_iscab on cabinets that make_test_iscab builds in memory. analyse plays the package:
// it answers the planner's requests for volumes from a map and returns verdict, plan and reason
// together. The first two tests expect a plan that agrees with what the fixture made, down to the
// volume names in the record. The last one spoils a good cabinet in one way per case and expects a
// refusal that names it.
struct Analysed {
    bool ok;
    IscabPlan plan;
    std::string why;
};

Analysed analyse(const Bytes& header, const std::map<std::string, Bytes>& volumes, const std::string& path = "data1.hdr") {
    Analysed a;
    // Each volume found gets its own number, from 10 on; the tests do not look at the values.
    size_t next = 10;
    auto volume_of = [&](const std::string& name, size_t* entry, Bytes* bytes) {
        auto it = volumes.find(name);
        // Names must match exactly, case included. A miss leaves entry and bytes untouched and
        // uses up no number.
        if (it == volumes.end()) return false;
        *entry = next++;
        *bytes = it->second;
        return true;
    };
    a.ok = plan_iscab(header, path, volume_of, &a.plan, &a.why);
    return a;
}

std::vector<TestIscabFile> files() {
    return {{"a.txt", text_bytes(70000, 1)},
            {"b.bin", random_bytes(2000, 2), 0},
            {"c.txt", text_bytes(900, 3), ISF_OBFUSCATED, 2},
            {"d.txt", {}, ISF_COMPRESSED, 2},
            {"e.txt", text_bytes(5000, 4), ISF_COMPRESSED, 2}};
}

std::map<std::string, Bytes> volumes_of(const TestIscab& cab) {
    std::map<std::string, Bytes> v;
    for (const auto& [n, b] : cab.volumes) v[n] = b;
    return v;
}

TEST(IscabAnalysis, KeepsCabinetsTheStageGivesBack) {
    struct Case {
        const char* name;
        TestIscabOptions options;
        size_t volumes;
    } cases[] = {
        {"version 6, two volumes", {.groups = 2}, 2},
        {"version 5", {.version = 5}, 1},
        {"version 5, old layout", {.version = 5, .old_layout = true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestIscab cab = make_test_iscab(files(), c.options);
        // The old layout gets no volumes at all and must still succeed, with none in the plan.
        const Analysed a = analyse(cab.header, c.options.old_layout ? std::map<std::string, Bytes>{} : volumes_of(cab));
        ASSERT_TRUE(a.ok) << a.why;
        EXPECT_EQ(a.plan.type, c.options.version == 6 ? STAGE_ISCAB6 : STAGE_ISCAB5);
        EXPECT_EQ(a.plan.input, cab.input);
        EXPECT_EQ(a.plan.volumes.size(), c.volumes);
        EXPECT_EQ(a.plan.files, 4u);  // the empty file has nothing to rebuild
    }
}

TEST(IscabAnalysis, VolumesAreFoundBesideTheHeaderByNumber) {
    TestIscab cab = make_test_iscab(files(), {});
    // The header's name sets number and case: DISK7.HDR leads to DISK7.CAB, then DISK8.CAB. The
    // lookup uses the bare file name, without "sub/".
    std::map<std::string, Bytes> v = {{"DISK7.CAB", cab.volumes[0].second}, {"DISK8.CAB", cab.volumes[1].second}};
    const Analysed a = analyse(cab.header, v, "sub/DISK7.HDR");
    ASSERT_TRUE(a.ok) << a.why;
    // The record names the volumes by their paths in the package.
    const std::string rec(a.plan.record.begin(), a.plan.record.end());
    EXPECT_NE(rec.find("sub/DISK7.CAB"), std::string::npos);
    EXPECT_NE(rec.find("sub/DISK8.CAB"), std::string::npos);
}

// Chunks of another deflate encoder: they inflate, but the stage would write other bytes.
Bytes other_encoder_chunks(const Bytes& data) {
    // Each chunk is a raw deflate stream (window bits -15) behind its 16-bit size, low byte first.
    // 70000 bytes make three chunks, of 32000, 32000 and 6000 bytes before compression.
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 32000) {
        const size_t n = std::min<size_t>(32000, data.size() - at);
        Bytes c = zlib_deflate(std::span<const uint8_t>(data).subspan(at, n), 1, -15);
        out.push_back(static_cast<uint8_t>(c.size()));
        out.push_back(static_cast<uint8_t>(c.size() >> 8));
        append_bytes(&out, c);
    }
    return out;
}

TEST(IscabAnalysis, LeavesPlainWhatTheStageCannotReproduce) {
    const std::vector<TestIscabFile> one = {{"a.txt", text_bytes(70000, 1)}, {"b.txt", text_bytes(3000, 2)}};
    struct Case {
        const char* name;
        std::function<void(TestIscab*)> edit;
        const char* why;
    } cases[] = {
        {"a split file", [](TestIscab* c) { c->header[c->table + c->first_entry] |= ISF_SPLIT; }, "split"},
        {"no volume", [](TestIscab* c) { c->volumes.clear(); }, "no volume"},
        {"bytes after the last file", [](TestIscab* c) { c->volumes[0].second.push_back(0); }, "bytes after"},
        {"a gap between files",
         [](TestIscab* c) {
             // Moves the second file's data on by one byte. The byte added to the volume keeps
             // that file from running past the end, so the gap is what gets reported.
             uint8_t* e = &c->header[c->table + c->first_entry + c->entry_size + ISCAB_V6.f_data_offset];
             put_le64(e, get_le64(e) + 1);
             c->volumes[0].second.push_back(0);
         },
         "gaps"},
        {"another encoder's chunks",
         [](TestIscab* c) {
             // a.txt rewritten with zlib level 1 chunks, sizes and offsets to match.
             Bytes& v = c->volumes[0].second;
             uint8_t* a = &c->header[c->table + c->first_entry];
             uint8_t* b = a + c->entry_size;
             // Read before anything is overwritten: the two values mark the stretch of the volume
             // that a.txt held.
             const uint64_t start = get_le64(a + ISCAB_V6.f_data_offset), old = get_le64(a + ISCAB_V6.f_compressed);
             // Same length and seed as the file's own text, so the chunks inflate to the right
             // content and only the comparison with the stage's rebuild can refuse them.
             const Bytes chunks = other_encoder_chunks(text_bytes(70000, 1));
             Bytes nv(v.begin(), v.begin() + static_cast<long>(start));
             append_bytes(&nv, chunks);
             nv.insert(nv.end(), v.begin() + static_cast<long>(start + old), v.end());
             v = nv;
             put_le64(a + ISCAB_V6.f_compressed, chunks.size());
             // b.txt follows a.txt directly, so it moves with the new packed size; otherwise the
             // case would stop at a wrong offset instead.
             put_le64(b + ISCAB_V6.f_data_offset, start + chunks.size());
         },
         "differs"},
        {"a chunk that is no deflate stream", [](TestIscab* c) { c->volumes[0].second[c->volumes[0].second.size() - 10] ^= 0xFF; }, "chunk"},
        {"a damaged header", [](TestIscab* c) { put_le32(&c->header[ISH_DESCRIPTOR_SIZE], 0xFFFFFFFF); }, "parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so no edit carries over. The edits reach into volumes[0] and
        // expect both files there.
        TestIscab cab = make_test_iscab(one, {.groups = 0});
        c.edit(&cab);
        const Analysed a = analyse(cab.header, volumes_of(cab));
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.why.find(c.why), std::string::npos) << a.why;
    }
}

}  // namespace
