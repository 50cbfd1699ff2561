// The SZDD stage's encoder against the format's own expander (Debian's msexpand) and the
// builder's, the builder's choice of which files it rebuilds, and the failures of memory
// the stage must report instead of writing a cut-short file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "builder/analysers/archive/szdd.h"
#include "stages/archive/szdd_stage.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/memory_io.h"

namespace {

Bytes szdd_header(uint32_t length) {
    Bytes h = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33, 'A', '_', 0, 0, 0, 0};
    for (int i = 0; i < 4; i++) h[SZDD_LENGTH_OFFSET + i] = static_cast<uint8_t>(length >> (8 * i));
    return h;
}

// The stage's output for contents, and how the run went.
struct Encoded {
    StageFailure failure;
    Bytes file;
    size_t read;
};
Encoded encode(const Bytes& contents, LzssAlloc alloc = nullptr, int64_t header_length = -1) {
    MemoryStageIo m;
    m.in = szdd_header(header_length < 0 ? static_cast<uint32_t>(contents.size()) : static_cast<uint32_t>(header_length));
    m.in.insert(m.in.end(), contents.begin(), contents.end());
    const StageIo io = m.io();
    const StageFailure f = szdd_run(&io, static_cast<uint32_t>(m.in.size()), alloc);
    EXPECT_FALSE(m.overrun);
    return {f, m.out, m.pos};
}

Bytes repeat(const std::string& s, size_t times) {
    Bytes b;
    for (size_t i = 0; i < times; i++) b.insert(b.end(), s.begin(), s.end());
    return b;
}

struct ContentCase {
    const char* name;
    Bytes contents;
};

std::vector<ContentCase> content_cases() {
    Bytes mixed = text_bytes(50000, 3);
    const Bytes noise = random_bytes(9000, 4);
    mixed.insert(mixed.begin() + 20000, noise.begin(), noise.end());
    return {
        {"empty", {}},
        {"one byte", {'x'}},
        {"shorter than a match", {'a', 'b', 'c', 'd', 'e'}},
        {"spaces from the first byte", Bytes(40, ' ')},
        {"a run far longer than a match", Bytes(5000, 'z')},
        {"text across the ring and the 32 KiB buffers", mixed},
        {"incompressible", random_bytes(70000, 5)},
        {"period near the ring size", repeat(std::string(4093, 'q') + "end", 5)},
        {"all byte values", [] { Bytes b; for (int k = 0; k < 3; k++) for (int i = 0; i < 256; i++) b.push_back(static_cast<uint8_t>(i)); return b; }()},
    };
}

bool have_msexpand() { return access("/usr/bin/msexpand", X_OK) == 0; }

TEST(SzddStage, OutputExpandsToTheContents) {
    TempDir dir;
    for (const ContentCase& c : content_cases()) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(c.contents);
        ASSERT_EQ(e.failure.line, 0u);
        EXPECT_EQ(Bytes(e.file.begin(), e.file.begin() + SZDD_HEADER_SIZE), szdd_header(static_cast<uint32_t>(c.contents.size())));
        Bytes back;
        ASSERT_TRUE(szdd_expand(e.file, &back));
        EXPECT_EQ(back, c.contents);
        // The builder takes back exactly what the stage makes.
        Bytes input;
        EXPECT_TRUE(szdd_stage_input(e.file, &input));
        if (have_msexpand()) {
            write_file(dir / "f.tx_", e.file);
            remove_tree(dir / "f.txt");
            RunResult r = run_process({"/bin/sh", "-c", "/usr/bin/msexpand < f.tx_ > f.txt"}, dir.path);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(read_file(dir / "f.txt"), c.contents);
        }
    }
}

TEST(SzddStage, EncoderDetails) {
    // Nothing but the header for empty contents; the last group carries only the flag
    // bits it needs.
    EXPECT_EQ(encode({}).file, szdd_header(0));
    EXPECT_EQ(encode({'a', 'b'}).file.size(), SZDD_HEADER_SIZE + 3u);
    EXPECT_EQ(encode({'a', 'b'}).file[SZDD_HEADER_SIZE], 0x03);
    // Spaces match the ring's initial spaces from the first byte on: 16 spaces are one
    // full-length match (flag 0, then the pair).
    const Bytes spaces = encode(Bytes(16, ' ')).file;
    ASSERT_EQ(spaces.size(), SZDD_HEADER_SIZE + 3u);
    EXPECT_EQ(spaces[SZDD_HEADER_SIZE], 0x00);
    EXPECT_EQ(spaces[SZDD_HEADER_SIZE + 2] & 0x0F, 16 - 3);
    // A match never runs past the contents: three spaces are one 3-byte match.
    const Bytes three = encode(Bytes(3, ' ')).file;
    ASSERT_EQ(three.size(), SZDD_HEADER_SIZE + 3u);
    EXPECT_EQ(three[SZDD_HEADER_SIZE + 2] & 0x0F, 0);
}

TEST(SzddStage, ReadsNoMoreThanTheHeaderPromises) {
    const Bytes contents = text_bytes(3000, 6);
    // Header says 1000: only 1000 bytes are read and encoded.
    const Encoded e = encode(contents, nullptr, 1000);
    EXPECT_EQ(e.read, SZDD_HEADER_SIZE + 1000u);
    Bytes back;
    ASSERT_TRUE(szdd_expand(e.file, &back));
    EXPECT_EQ(back, Bytes(contents.begin(), contents.begin() + 1000));
    // A length with bit 31 set counts as none.
    const Encoded none = encode(contents, nullptr, 0x80000010);
    EXPECT_EQ(none.read, SZDD_HEADER_SIZE);
    EXPECT_EQ(none.file.size(), SZDD_HEADER_SIZE);
}

TEST(SzddStage, OtherEncodersStayPlain) {
    if (access("/usr/bin/mscompress", X_OK) != 0) GTEST_SKIP() << "no mscompress";
    TempDir dir;
    const Bytes contents = text_bytes(30000, 7);
    write_file(dir / "a.txt", contents);
    ASSERT_EQ(run_process({"/usr/bin/mscompress", "a.txt"}, dir.path).status, 0);
    const Bytes file = read_file(dir / "a.txt_");
    ASSERT_TRUE(is_szdd(file));
    Bytes back;
    ASSERT_TRUE(szdd_expand(file, &back));
    EXPECT_EQ(back, contents);
    // mscompress does not seed its trees with the ring's spaces and breaks ties its own
    // way, so the stage cannot give its files back.
    Bytes input;
    EXPECT_FALSE(szdd_stage_input(file, &input));
    // Damaged files are no candidates at all.
    Bytes cut = file;
    cut.resize(cut.size() - 5);
    EXPECT_FALSE(szdd_expand(cut, &back));
    Bytes wrong_length = file;
    wrong_length[SZDD_LENGTH_OFFSET] ^= 1;
    EXPECT_FALSE(szdd_expand(wrong_length, &back));
}

// Allocation failures: every allocation of at least fail_from bytes fails, or (for the
// buffer cases) every buffer-sized one (a multiple of 1 KiB; the state and the trees
// are not).
size_t fail_from = SIZE_MAX;
void* failing_alloc(size_t n) { return n >= fail_from ? nullptr : malloc(n); }
void* failing_buffer_alloc(size_t n) { return n % 1024 == 0 && n >= fail_from ? nullptr : malloc(n); }

TEST(SzddStage, MemoryFailuresAreReportedNotTruncated) {
    const Bytes contents = text_bytes(100000, 8);
    const Bytes whole = encode(contents).file;
    struct Case {
        const char* name;
        size_t from;
        LzssAlloc alloc;
        unsigned line; // 0: succeeds
    };
    const Case cases[] = {
        {"no memory at all", 1, failing_alloc, 131},
        {"no room for the trees", 20000, failing_alloc, 131},
        // Buffers shrink in 1 KiB steps; below 1 KiB the stage gives up instead of
        // reading with a 0-byte buffer, which would end the contents at once.
        {"not even 1 KiB buffers", 1024, failing_buffer_alloc, 140},
        {"small buffers only", 4097, failing_buffer_alloc, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fail_from = c.from;
        const Encoded e = encode(contents, c.alloc);
        fail_from = SIZE_MAX;
        EXPECT_EQ(e.failure.line, c.line);
        if (c.line) {
            EXPECT_EQ(e.failure.code, 0u);
            EXPECT_TRUE(e.file.empty()) << "a failed run writes nothing, not a header-only file";
        } else {
            EXPECT_EQ(e.file, whole);
        }
    }
}

TEST(SzddStage, InputShorterThanTheHeader) {
    MemoryStageIo m;
    m.in = {'S', 'Z', 'D', 'D'};
    const StageIo io = m.io();
    const StageFailure f = szdd_run(&io, 4);
    EXPECT_EQ(f.line, 112u);
    EXPECT_FALSE(m.overrun);
    EXPECT_TRUE(m.out.empty());
}

} // namespace
