// The InstallShield cabinet rebuild on memory: cabinets written by the test writer go
// through iscab_rebuild and must come back byte for byte (header, volumes, further
// files); damaged records must end at their failure site without touching memory they do
// not own.
#include "stages/deflate/iscab_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "builder/analysers/core/memory_io.h"
#include "common/error.h"
#include "common/bytes.h"
#include "support/iscab_fixtures.h"

namespace {

// The builder's memory StageIo and side files; creating a file fails once refuse_after
// creations have gone through (-1: never).
struct Memory : MemoryIo, MemorySideFiles {
    Bytes in;
    int refuse_after = -1;
};

int refusing_create(void* o, const char* name) {
    auto* m = static_cast<Memory*>(static_cast<MemorySideFiles*>(o));
    if (m->refuse_after == 0) return SIDE_FILE_FAILED;
    if (m->refuse_after > 0) m->refuse_after--;
    return memory_file_create(o, name);
}

struct Outcome {
    StageFailure failure;
    Memory memory;
    std::string path;  // the failure's path, copied while the record lives
};

Outcome rebuild(int version, const Bytes& record, const Bytes& input, int refuse_after = -1) {
    Outcome o;
    o.memory.in = input;
    o.memory.refuse_after = refuse_after;
    memory_io_input(&o.memory, o.memory.in);
    StageIo io = memory_stage_io(&o.memory);
    memory_side_files(&io, &o.memory);
    io.file_create = refusing_create;
    const StageRun run = {static_cast<uint32_t>(input.size()), record.data(), static_cast<uint32_t>(record.size()), 0};
    o.failure = (version == 6 ? iscab6_rebuild : iscab5_rebuild)(&io, &run);
    if (o.failure.path) o.path = o.failure.path;
    return o;
}

std::vector<TestIscabFile> mixed_files() {
    return {
        {"readme.txt", text_bytes(5000, 1)},
        {"big.bin", text_bytes(100000, 2)},          // four chunks, the later ones over the earlier windows
        {"noise.bin", random_bytes(40000, 3)},       // flagged compressed, does not fit: stored
        {"plain.dat", random_bytes(700, 4), 0},
        {"hidden.dat", text_bytes(3000, 5), ISF_OBFUSCATED},
        {"empty.txt", {}},
        {"gone", text_bytes(50, 6), ISF_INVALID},
        {"elsewhere", text_bytes(80, 7), ISF_COMPRESSED, 1, true},
        {"last.txt", text_bytes(33000, 8)},
    };
}

struct RoundTrip {
    const char* name;
    TestIscabOptions options;
    std::function<std::vector<TestIscabFile>()> files;
    std::vector<std::pair<std::string, Bytes>> further;
    bool scrub = false;  // the record's header has stale offsets, sizes, digests and totals
};

// What the stage must write anew: every listed file's compressed size, data offset (1, not
// 0, which would drop the file from the list) and digest, and the group totals.
void scrub_header(TestIscab* cab, int version, uint32_t count, uint32_t groups) {
    const IscabLayout& L = version == 6 ? ISCAB_V6 : ISCAB_V5;
    const int width = L.wide ? 8 : 4;
    Bytes& h = cab->stored_header;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* e = &h[cab->table + cab->first_entry + i * L.descriptor_size];
        if ((get_le16(e + L.f_flags) & ISF_INVALID) || get_le32(e + L.f_data_offset) == 0) continue;
        std::memset(e + L.f_compressed, 0, width);
        std::memset(e + L.f_data_offset, 0, width);
        e[L.f_data_offset] = 1;
        // An empty file keeps its descriptor apart from the offset.
        if (version == 6 && get_le64(e + L.f_expanded) != 0) std::memset(e + L.f_md5, 0, 16);
    }
    for (uint32_t g = 0; g < groups; g++)
        std::memset(&h[cab->descriptor + ISD_FIXED_SIZE + g * (ISN_SIZE + L.g_size) + ISN_SIZE + L.g_total], 0, width);
}

TEST(IscabRebuild, GivesBackEveryCabinetByteForByte) {
    const RoundTrip cases[] = {
        {"version 6, one volume", {}, mixed_files, {}},
        {"version 6, three volumes, further files", {.groups = 3},
         [] {
             auto f = mixed_files();
             for (size_t i = 0; i < f.size(); i++) f[i].volume = static_cast<uint16_t>(1 + i * 3 / f.size());
             return f;
         },
         {{"setup.ini", bytes_of_text("[setup]\r\n")}, {"sub/layout.bin", random_bytes(100, 9)}, {"empty.ini", {}}}},
        {"version 5, separate volume", {.version = 5, .groups = 2}, mixed_files, {{"data.tag", bytes_of_text("tag")}}},
        {"version 5, old layout", {.version = 5, .old_layout = true}, mixed_files, {}},
        {"no groups", {.groups = 0}, mixed_files, {}},
        {"version 6, stale fields in the record", {.groups = 2}, mixed_files, {}, true},
        {"version 5, stale fields in the record", {.version = 5, .groups = 2}, mixed_files, {}, true},
        {"version 5 old layout, stale fields in the record", {.version = 5, .old_layout = true}, mixed_files, {}, true},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        TestIscab cab = make_test_iscab(c.files(), c.options);
        if (c.scrub) {
            const Bytes before = cab.stored_header;
            scrub_header(&cab, c.options.version, static_cast<uint32_t>(c.files().size()), c.options.groups);
            ASSERT_NE(before, cab.stored_header);
        }
        const Outcome o = rebuild(c.options.version, iscab_record(cab, c.options, c.further), cab.input);
        ASSERT_EQ(o.failure.line, 0u) << "module " << o.failure.module << " code " << o.failure.code;
        EXPECT_EQ(o.memory.pos, cab.input.size());
        EXPECT_TRUE(o.memory.out == cab.header) << o.memory.out.size() << " vs " << cab.header.size();
        std::map<std::string, Bytes> want;
        if (!c.options.old_layout)
            for (const auto& [n, b] : cab.volumes) want[n] = b;
        for (const auto& [n, b] : c.further) want[n] = b;
        EXPECT_EQ(o.memory.files.size(), want.size());
        for (const auto& [n, b] : want) EXPECT_TRUE(o.memory.files.count(n) && o.memory.files.at(n) == b) << n;
    }
}

TEST(IscabRebuild, ObfuscationRestartsForEveryFileAndUndoes) {
    Bytes a = text_bytes(200, 1), b = a;
    uint32_t c = 0;
    iscab_obfuscate(a.data(), 100, &c);
    iscab_obfuscate(a.data() + 100, 100, &c);  // in two pieces: the counter runs on
    c = 0;
    iscab_obfuscate(b.data(), 200, &c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(c, 200u);
    // Counter 0 at a file's start: 0x41 + 0 rotated left twice is 0x05, xor 0xD5 gives 0xD0;
    // at counter 71 the same byte obfuscates the same way again.
    Bytes x(72, 0x41);
    c = 0;
    iscab_obfuscate(x.data(), 72, &c);
    EXPECT_EQ(x[0], 0xD0);
    EXPECT_EQ(x[71], 0xD0);
    c = 0;
    iscab_deobfuscate(b.data(), 200, &c);
    EXPECT_EQ(b, text_bytes(200, 1));
}

// Damage to a version-6 cabinet (or its record), and the site it must end at.
struct Damage {
    const char* name;
    int version;
    std::function<void(TestIscab*, Bytes* input)> edit_cab;  // before the record is made
    std::function<void(Bytes* record)> edit_record;
    unsigned line;
    unsigned module = 0;  // 0: the version's
};

uint8_t* header_at(TestIscab* cab, size_t at) { return &cab->stored_header[at]; }

TEST(IscabRebuild, DamagedCabinetsEndAtTheirSite) {
    const Damage cases[] = {
        {"no signature", 6, [](TestIscab* c, Bytes*) { *header_at(c, 0) = 'X'; }, nullptr, 252},
        {"version bit clear", 5, [](TestIscab* c, Bytes*) { *header_at(c, ISH_VERSION + 3) = 0; }, nullptr, 242},
        {"header shorter than its fixed part", 6, [](TestIscab* c, Bytes*) { c->stored_header.resize(80); }, nullptr, 252},
        {"descriptor past the header", 6,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, ISH_DESCRIPTOR_SIZE), 0xFFFFFF00u); }, nullptr, 260},
        {"descriptor too short for its lists", 5,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, ISH_DESCRIPTOR_SIZE), 100); }, nullptr, 250},
        {"file table past the header", 6,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->descriptor + ISD_FILE_TABLE_SIZE), 0x7FFFFFFF); }, nullptr,
         322},
        {"file count past the table", 6,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->descriptor + ISD_FILE_COUNT), 0x01000000); }, nullptr, 324},
        {"version 5 descriptor offset past the table", 5,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->table + 8), 0xFFFFFFF0u); }, nullptr, 314},
        {"directory name past the table", 6, [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->table), 0x10000); },
         nullptr, 324},
        {"file name past the table", 6,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->table + c->first_entry + ISCAB_V6.f_name), 0x10000); },
         nullptr, 324},
        {"group list that loops", 6,
         [](TestIscab* c, Bytes*) {
             const uint32_t node = get_le32(header_at(c, c->descriptor + ISD_GROUP_LISTS));
             put_le32(header_at(c, c->descriptor + node + ISN_NEXT), node);
         },
         nullptr, 288},
        {"component list that loops", 5,
         [](TestIscab* c, Bytes*) {
             const uint32_t node = get_le32(header_at(c, c->descriptor + ISD_COMPONENT_LISTS + 12));
             put_le32(header_at(c, c->descriptor + node + ISN_NEXT), node);
         },
         nullptr, 297},
        {"group node outside the descriptor", 6,
         [](TestIscab* c, Bytes*) { put_le32(header_at(c, c->descriptor + ISD_GROUP_LISTS + 40), 0xFFFF0000u); }, nullptr,
         289},
        {"volume number jumps from 1 to 3", 6,
         [](TestIscab* c, Bytes*) { put_le16(header_at(c, c->table + c->first_entry + 87 + ISCAB_V6.f_volume), 3); },
         nullptr, 467},
        {"volume 0 with no volume open", 6,
         [](TestIscab* c, Bytes*) { put_le16(header_at(c, c->table + c->first_entry + ISCAB_V6.f_volume), 0); }, nullptr,
         467},
        {"file data past the stage's input", 6, [](TestIscab*, Bytes* in) { in->resize(in->size() - 1); }, nullptr, 520},
        {"record ends inside the header", 6, nullptr, [](Bytes* r) { r->resize(100); }, 200},
        {"record without the end of the further files", 5, nullptr, [](Bytes* r) { r->resize(r->size() - 4); }, 190},
        {"volume name without its terminator", 6, nullptr,
         [](Bytes* r) {
             const uint32_t n = get_le32(r->data());
             (*r)[4 + n + 4 + get_le32(&(*r)[4 + n]) - 1] = 'x';
         },
         200},
    };
    const std::vector<TestIscabFile> files = {{"a.txt", text_bytes(3000, 1)}, {"b.txt", text_bytes(2000, 2)}};
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        TestIscabOptions o{.version = d.version};
        TestIscab cab = make_test_iscab(files, o);
        Bytes input = cab.input;
        if (d.edit_cab) d.edit_cab(&cab, &input);
        // A further file, so that a wrong volume count finds an entry to take.
        Bytes record = iscab_record(cab, o, {{"extra.txt", bytes_of_text("extra")}});
        if (d.edit_record) d.edit_record(&record);
        const Outcome out = rebuild(d.version, record, input);
        EXPECT_EQ(out.failure.line, d.line);
        EXPECT_EQ(out.failure.code, CODE_BAD_DATA);
        EXPECT_EQ(out.failure.module, d.module);
        EXPECT_TRUE(out.memory.out.empty());
    }
}

TEST(IscabRebuild, NeedsItsRecordAndTheFileCallbacks) {
    const TestIscab cab = make_test_iscab({{"a.txt", text_bytes(300, 1)}});
    const Bytes record = iscab_record(cab, {});
    Memory m;
    m.in = cab.input;
    memory_io_input(&m, m.in);
    StageIo io = memory_stage_io(&m);  // no file callbacks
    StageRun run = {static_cast<uint32_t>(cab.input.size()), record.data(), static_cast<uint32_t>(record.size()), 0};
    EXPECT_EQ(iscab6_rebuild(&io, &run).code, CODE_INTERNAL);
    run.record = nullptr;
    EXPECT_EQ(iscab5_rebuild(&io, &run).line, 190u);
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.out.empty());
}

TEST(IscabRebuild, FilesThatCannotBeCreatedNameTheirPath) {
    const TestIscabOptions o;
    const TestIscab cab = make_test_iscab({{"a.txt", text_bytes(3000, 1)}}, o);
    struct Case {
        int refuse_after;
        unsigned line;
        const char* path;
    } cases[] = {{0, 456, "data1.cab"}, {1, 601, "notes.txt"}};
    for (const Case& c : cases) {
        const Outcome out = rebuild(6, iscab_record(cab, o, {{"notes.txt", bytes_of_text("n")}}), cab.input, c.refuse_after);
        EXPECT_EQ(out.failure.line, c.line);
        EXPECT_EQ(out.failure.code, 0u);
        EXPECT_EQ(out.path, c.path);
    }
}

}  // namespace

#include "pipeline/side_files.h"

namespace {

TEST(SideFiles, NamesFollowTheEntryNameRules) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"data1.cab", true},      {"disk1/data1.cab", true}, {"disk1\\sub\\data2.cab", true}, {"..data", true},
        {"", false},              {"/data1.cab", false},     {"\\data1.cab", false},          {"..", false},
        {"a/../b", false},        {"./a", false},            {"a\\..", false},                {"C:data1.cab", false},
        {"a//b", false},          {"a/", false},             {"\\\\server\\share\\x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(side_file_name_ok(c.name), c.ok) << c.name;
    EXPECT_TRUE(side_file_name_ok(std::string(259, 'a').c_str()));
    EXPECT_FALSE(side_file_name_ok(std::string(260, 'a').c_str()));
}

}  // namespace
