// The compiled-help stage's own logic, against a storage object of the test's making: it
// records the tree it is asked to build and writes it out as a small file at the path it
// was given, so that what the stage reads back, patches and outputs can be checked on
// both builds.  (The system's object is Windows' own; see the Wine test for it.)
#include "stages/archive/chm_stage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/e2e_support.h"
#include "support/memory_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Nodes are indices into a list of lines; the file is a 24-byte header (all 'H') and the
// lines, one per created node, in creation order.
struct TestStorage {
    PlatHelpStorage ops;
    std::string path;
    std::vector<std::string> lines;
    std::vector<std::string> names;  // node paths by index - 1
    std::string refuse;              // names the object will not create
    bool write_no_file = false;
    int open_nodes = 0;

    static TestStorage* of(PlatHelpStorage* s) { return static_cast<TestStorage*>(s->self); }
    static void* node(TestStorage* t, const std::string& path) {
        t->names.push_back(path);
        t->open_nodes++;
        return reinterpret_cast<void*>(t->names.size());
    }
    static const std::string& path_of(TestStorage* t, void* n) { return t->names[reinterpret_cast<size_t>(n) - 1]; }
};

TestStorage* g_storage;

PlatHelpStorage* new_storage() {
    TestStorage* t = g_storage;
    t->ops = {t,
              [](PlatHelpStorage* s, const char* path) {
                  TestStorage::of(s)->path = path;
                  return TestStorage::node(TestStorage::of(s), "");
              },
              [](PlatHelpStorage* s, void* parent, const char* name) -> void* {
                  TestStorage* t = TestStorage::of(s);
                  if (t->refuse == name) return nullptr;
                  const std::string p = TestStorage::path_of(t, parent) + name + "/";
                  t->lines.push_back("storage " + p);
                  return TestStorage::node(t, p);
              },
              [](PlatHelpStorage* s, void* parent, const char* name) -> void* {
                  TestStorage* t = TestStorage::of(s);
                  if (t->refuse == name) return nullptr;
                  return TestStorage::node(t, TestStorage::path_of(t, parent) + name);
              },
              [](PlatHelpStorage* s, void* stream, const uint8_t* data, uint32_t size) {
                  TestStorage* t = TestStorage::of(s);
                  t->lines.push_back("stream " + TestStorage::path_of(t, stream) + " " + std::to_string(size) + ":" +
                                     std::string(data, data + size));
                  return true;
              },
              [](PlatHelpStorage* s, void*) { TestStorage::of(s)->open_nodes--; },
              [](PlatHelpStorage* s) {
                  TestStorage* t = TestStorage::of(s);
                  if (t->write_no_file) return;
                  std::string text(24, 'H');
                  for (const std::string& l : t->lines) text += l + "\n";
                  write_text(t->path, text);
              }};
    return &t->ops;
}

int g_temp_counter;
std::string g_temp_dir;
void temp_path(char* dst) { std::snprintf(dst, 260, "%s/chm%d.tmp", g_temp_dir.c_str(), g_temp_counter++); }

struct Entry {
    int kind;
    std::string name;
    int64_t size = -1;  // streams: the size field
};

Bytes record_of(const std::vector<Entry>& entries, uint32_t stamp = 0x11223344, uint32_t language = 0x0409) {
    Bytes r;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(stamp);
    u32(language);
    for (const Entry& e : entries) {
        r.push_back(static_cast<uint8_t>(e.kind));
        r.insert(r.end(), e.name.begin(), e.name.end());
        r.push_back(0);
        if (e.size >= 0) u32(static_cast<uint32_t>(e.size));
    }
    return r;
}

std::string header_with(uint32_t stamp, uint32_t language) {
    std::string h(16, 'H');
    for (int i = 0; i < 4; i++) h += static_cast<char>(stamp >> (8 * i));
    for (int i = 0; i < 4; i++) h += static_cast<char>(language >> (8 * i));
    return h;
}

struct ChmCase {
    const char* name;
    std::vector<Entry> entries;
    std::string input;
    std::string want_lines;  // the made file's lines, then any input no stream took
    std::string refuse = "";
    unsigned line = 0;
    uint32_t code = 0;
};

TEST(ChmStage, BuildsTheTreeAndPatchesTheHeader) {
    TempDir dir;
    g_temp_dir = dir.path;
    const ChmCase cases[] = {
        {"streams only, in the root", {{0, "a", 3}, {0, "b", 2}}, "xyzuv", "stream a 3:xyz\nstream b 2:uv\n"},
        {"a sub-storage and a stream after it",
         {{0, "*docs"}, {0, "a", 2}, {0, "**"}, {0, "b", 1}},
         "12Z",
         "storage docs/\nstream docs/a 2:12\nstream b 1:Z\n"},
        {"a stream of size 0 reads nothing", {{0, "empty", 0}, {0, "c", 1}}, "q", "stream empty 0:\nstream c 1:q\n"},
        {"a name with a percent sign", {{0, "100%.htm", 1}}, "p", "stream 100%.htm 1:p\n"},
        {"the end of the record closes every level", {{0, "*x"}, {0, "*y"}, {0, "s", 1}}, "!",
         "storage x/\nstorage x/y/\nstream x/y/s 1:!\n"},
        // Mended: a stream the object refuses still takes its input, so the next stream gets
        // its own bytes; likewise the streams of a refused sub-storage.
        {"a refused stream keeps its input from the next", {{0, "bad", 3}, {0, "good", 2}}, "BADok", "stream good 2:ok\n",
         "bad"},
        {"a refused storage's streams are read and left out",
         {{0, "*bad"}, {0, "in", 2}, {0, "**"}, {0, "out", 1}},
         "xxo",
         "stream out 1:o\n",
         "bad"},
        {"input no stream took follows the file", {{0, "a", 1}}, "a+rest", "stream a 1:a\n+rest"},
        {"a wide name", {{1, "w", 1}}, "w", "", "", 314, 3408},
        {"an unknown name kind", {{7, "w", 1}}, "w", "", "", 315, CODE_BAD_DATA},
        {"a name of 260 bytes", {{0, std::string(260, 'n'), 1}}, "n", "", "", 316, CODE_BAD_DATA},
        {"a stream without its size", {{0, "a"}}, "", "", "", 318, CODE_BAD_DATA},
    };
    for (const ChmCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestStorage storage;
        storage.refuse = c.refuse;
        g_storage = &storage;
        MemoryStageIo m;
        m.in.assign(c.input.begin(), c.input.end());
        StageIo io = m.io();
        io.help_storage_new = new_storage;
        io.temp_file_path = temp_path;
        const Bytes record = record_of(c.entries);
        const StageRun run = {static_cast<uint32_t>(m.in.size()), record.data(), static_cast<uint32_t>(record.size()), 0};
        const StageFailure f = chm_rebuild(&io, &run);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(storage.open_nodes, 0) << "every node released";
        EXPECT_FALSE(exists(storage.path)) << "the made file is deleted";
        if (c.line) continue;
        EXPECT_EQ(std::string(m.out.begin(), m.out.end()), header_with(0x11223344, 0x0409) + c.want_lines);
        EXPECT_FALSE(m.overrun);
    }
}

TEST(ChmStage, EdgesOfTheRun) {
    TempDir dir;
    g_temp_dir = dir.path;
    TestStorage storage;
    g_storage = &storage;
    auto run_with = [&](const Bytes& record, const std::string& input, bool with_object, StageFailure* f) {
        MemoryStageIo m;
        m.in.assign(input.begin(), input.end());
        StageIo io = m.io();
        if (with_object) io.help_storage_new = new_storage;
        io.temp_file_path = temp_path;
        const StageRun run = {static_cast<uint32_t>(m.in.size()), record.empty() ? nullptr : record.data(),
                              static_cast<uint32_t>(record.size()), 0};
        *f = chm_rebuild(&io, &run);
        return std::string(m.out.begin(), m.out.end());
    };
    StageFailure f;
    // No record: the input passes through (and the stage ends like any other).
    EXPECT_EQ(run_with({}, "as it was", true, &f), "as it was");
    EXPECT_EQ(f.line, 0u);
    // No storage object (Linux): the run ends with its code, nothing written.
    EXPECT_EQ(run_with(record_of({{0, "a", 1}}), "a", false, &f), "");
    EXPECT_EQ(f.line, 474u);
    EXPECT_EQ(f.code, CODE_INTERNAL);
    // Storages nested deeper than the stage goes.
    std::vector<Entry> deep(CHM_MAX_DEPTH + 1, Entry{0, "*d"});
    run_with(record_of(deep), "", true, &f);
    EXPECT_EQ(f.line, 317u);
    // Mended: a made file that cannot be opened again is an error, not an empty success.
    storage.write_no_file = true;
    EXPECT_EQ(run_with(record_of({{0, "a", 1}}), "a", true, &f), "");
    EXPECT_EQ(f.line, 480u);
    ASSERT_NE(f.path, nullptr);
    EXPECT_EQ(std::string(f.path), storage.path);
    storage.write_no_file = false;
    // A record too short for its time stamp and language.
    run_with(Bytes(7, 0), "", true, &f);
    EXPECT_EQ(f.line, 300u);
}

// 0: the stream came out of the three bytes; 2: out of memory for its buffer (262); 1: else.
int big_stream_under_a_gigabyte() {
    const rlimit limit = {1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    MemoryStageIo m;
    m.in = {'a', 'b', 'c'};
    StageIo io = m.io();
    io.help_storage_new = new_storage;
    io.temp_file_path = temp_path;
    const Bytes record = record_of({{0, "big", 0xFFFFFFF0}});
    const StageRun run = {3, record.data(), static_cast<uint32_t>(record.size()), 0};
    const StageFailure f = chm_rebuild(&io, &run);
    if (f.line == 262) return 2;
    const std::string out(m.out.begin(), m.out.end());
    return f.line == 0 && out == header_with(0x11223344, 0x0409) + "stream big 3:abc\n" ? 0 : 1;
}

// A stream stated at almost 4 GiB with three bytes of input (a fuzz input): the
// stage took a buffer of the stated size first.  Under an address-space limit of 1 GiB
// the stream comes out of the bytes there are; before, it ended out of memory (262).
TEST(ChmStage, AStreamStatedAt4GiBTakesOnlyWhatArrives) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit under the limit";
#endif
    TempDir dir;
    g_temp_dir = dir.path;
    TestStorage storage;
    g_storage = &storage;
    EXPECT_EXIT(exit(big_stream_under_a_gigabyte()), testing::ExitedWithCode(0), "");
}

}  // namespace
