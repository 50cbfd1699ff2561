// gzip members packed with the gzip analyser and extracted by both stubs: files from
// Debian's gzip at every level, with and without names, several members in one file,
// members inside a tar and behind other bytes, and members written by hand with every
// optional header field.  Every file must come out as it went in; the members gzip's
// encoder wrote must be rebuilt.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "builder/engine/optimize.h"
#include "builder/package/folder_scan.h"
#include "common/bytes.h"
#include "support/deflate_fixtures.h"
#include "support/e2e_support.h"
#include "support/stub_runs.h"

namespace {

bool have_gzip() { return access("/bin/gzip", X_OK) == 0 || access("/usr/bin/gzip", X_OK) == 0; }

// A member by hand: the flags' optional fields, a raw deflate body from the system zlib
// and the trailer (or a wrong CRC-32, which makes it no member).
Bytes hand_member(std::span<const uint8_t> data, uint8_t flags, bool right_crc = true) {
    Bytes m = {0x1F, 0x8B, 8, flags, 0x10, 0x20, 0x30, 0x40, 0, 3};
    if (flags & 0x04) append_bytes(&m, Bytes{5, 0, 'A', 'B', 2, 0, 'x'}); // XLEN 5: one subfield of 1 byte
    if (flags & 0x08) append_bytes(&m, bytes_of(std::string("name.txt") + '\0'));
    if (flags & 0x10) append_bytes(&m, bytes_of(std::string("a comment") + '\0'));
    if (flags & 0x02) {
        const uint32_t crc = static_cast<uint32_t>(crc32(0, m.data(), static_cast<uInt>(m.size())));
        m.push_back(static_cast<uint8_t>(crc));
        m.push_back(static_cast<uint8_t>(crc >> 8));
    }
    append_bytes(&m, zlib_deflate(data, 6, -15));
    uint8_t trailer[8];
    put_le32(trailer, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))) ^ (right_crc ? 0 : 1));
    put_le32(trailer + 4, static_cast<uint32_t>(data.size()));
    append_bytes(&m, trailer);
    return m;
}

struct Expect {
    std::string path;
    uint32_t found, rebuilt;
    uint32_t not_paying = 0; // rebuilt, but kept plain: the stage form would not pack smaller
};

struct Corpus {
    TempDir dir;
    std::string root;
    std::vector<Expect> expect;

    Corpus() {
        root = dir / "in";
        const std::string src = dir / "src";
        make_dirs(root + "/tar");
        make_dirs(src);
        write_file(src + "/text.txt", text_bytes(120000, 1));
        write_file(src + "/more.txt", text_bytes(30000, 2));
        write_file(src + "/noise.bin", random_bytes(20000, 3));
        auto sh = [&](const std::string& command) {
            EXPECT_EQ(run_process({"/bin/sh", "-c", command}, src).status, 0) << command;
        };
        if (have_gzip()) {
            for (int level = 1; level <= 9; level++) {
                const std::string name = "level" + std::to_string(level) + ".gz";
                sh("gzip -" + std::to_string(level) + " -c text.txt > '" + root + "/" + name + "'");
                expect.push_back({name, 1, 1});
            }
            sh("gzip -n -c more.txt > '" + root + "/no name.gz'");
            // Random bytes: gzip's member is rebuilt, but expanded it packs no smaller.
            sh("gzip -c noise.bin > '" + root + "/noise.bin.gz'");
            // Two members in one file, as gzip writes for several inputs, and two files
            // put together.
            sh("gzip -c more.txt noise.bin > '" + root + "/two members.gz'");
            sh("(gzip -9 -c text.txt; gzip -1 -c more.txt) > '" + root + "/concatenated.gz'");
            // A tar of gzip files (members inside another format) and a gzipped tar.
            sh("gzip -c more.txt > more.txt.gz && gzip -c text.txt > text.txt.gz && "
               "tar cf '" + root + "/tar/members.tar' more.txt.gz text.txt.gz");
            sh("tar cf - text.txt more.txt | gzip -6 > '" + root + "/tar/archive.tgz'");
            expect.insert(expect.end(), {{"no name.gz", 1, 1}, {"noise.bin.gz", 1, 0, 1}, {"two members.gz", 2, 2},
                                         {"concatenated.gz", 2, 2}, {"tar/members.tar", 2, 2}, {"tar/archive.tgz", 1, 1}});
        }
        const Bytes data = text_bytes(20000, 4);
        Bytes hand = random_bytes(777, 5);
        for (uint8_t flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E}) append_bytes(&hand, hand_member(data, flags));
        write_file(root + "/optional fields.bin", hand);
        expect.push_back({"optional fields.bin", 6, 6});
        // Lookalikes: a member whose CRC-32 does not match, one cut short, reserved flags.
        Bytes odd = hand_member(data, 0, false);
        Bytes cut = hand_member(data, 0x08);
        cut.resize(cut.size() - 5);
        append_bytes(&odd, cut);
        Bytes reserved = hand_member(data, 0x20);
        append_bytes(&odd, reserved);
        write_file(root + "/lookalikes.bin", odd);
        expect.push_back({"lookalikes.bin", 0, 0});
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

class GzipPackages : public StubTest<Target> {};

TEST_P(GzipPackages, EveryFileComesOutAsItWentIn) {
    ASSERT_TRUE(have_gzip()) << "Debian's gzip is needed (tools/install-deps)";
    Corpus& c = corpus();
    OptimizedFolder packed;
    ASSERT_TRUE(optimize_verified(c.root, &packed));
    const auto& [plan, report, text] = packed;
    for (const Expect& e : c.expect) {
        SCOPED_TRACE(e.path);
        const FileOptimizeReport* f = file_report(report, e.path);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->streams_found, e.found) << text;
        EXPECT_EQ(f->streams_rebuilt, e.rebuilt) << text;
        EXPECT_EQ(f->not_paying, e.not_paying) << text;
        EXPECT_EQ(f->form, e.rebuilt ? "gzip members" : "") << text;
    }

    expect_folder_extracted(target(), plan, c.root);
}

INSTANTIATE_ON_EVERY_STUB(GzipPackages);

} // namespace
