// MD5, the scrambling bijection, the markers and the pattern search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/md5.h"
#include "package/find_pattern.h"
#include "package/format.h"
#include "support/e2e_support.h"

namespace {

// Checks the small routines that packages rest on, mostly by comparing them with a second way to
// the same answer. MD5 is held against published vectors and against itself fed in pieces,
// scrambling against its inverse over the whole byte range, and quick_search against a plain loop.
// find_pattern runs over files written for each case, with copies placed at the spots where a
// chunked search can slip. md5_of joins digest and hex conversion so that a vector is one string
// comparison.
std::string md5_of(const std::string& s) {
    uint8_t d[16];
    char hex[33];
    md5_digest(s.data(), s.size(), d);
    md5_hex_upper(d, hex);
    return hex;
}

// The lengths matter as well as the text. 62 bytes plus the padding byte and the 8-byte length no
// longer fit in one 64-byte block, and 80 bytes fill one block and part of a second.
TEST(Md5, Rfc1321Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(md5_of(in), want) << '"' << in << '"';
}

TEST(Md5, PiecewiseEqualsOneShot) {
    std::string data(1000, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31);
    Md5Context ctx;
    md5_init(&ctx);
    // The pieces are 1, 3, 7, 15 and so on up to 255, then the last 498 bytes from offset 502.
    // After the first, none starts on a 64-byte border, so both the partly filled buffer and runs
    // of whole blocks are used.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1)
        md5_update(&ctx, data.data() + at, std::min(step, data.size() - at));
    uint8_t a[16], b[16];
    md5_final(&ctx, a);
    md5_digest(data.data(), data.size(), b);
    EXPECT_EQ(memcmp(a, b, 16), 0);
}

TEST(Scrambling, IsABijectionAndUnscrambleItsInverse) {
    bool seen[256] = {};
    for (int x = 0; x < 256; x++) {
        uint8_t y = scramble_byte(static_cast<uint8_t>(x));
        // 256 inputs without a repeated output must reach all 256 values, which is what makes an
        // inverse possible.
        EXPECT_FALSE(seen[y]) << "two bytes scramble to " << int(y);
        seen[y] = true;
        EXPECT_EQ(unscramble_byte(y), x);
    }
    uint8_t buf[3] = {0, 0x7F, 0xFF};
    scramble_bytes(buf, 3);
    unscramble_bytes(buf, 3);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0x7F);
    EXPECT_EQ(buf[2], 0xFF);
}

TEST(Markers, NeitherMarkerIsInTheStub) {
    std::vector<uint8_t> stub = read_file(linux_stub());
    // An empty read would hold no marker either and let the test pass without checking anything.
    ASSERT_FALSE(stub.empty());
    EXPECT_FALSE(stub_holds_marker(stub));
    if (!win32_stub().empty()) {
        EXPECT_FALSE(stub_holds_marker(read_file(win32_stub())));
    }
}

// find_pattern over files made for each case: where the pattern goes, what is searched.
struct SearchCase {
    const char* name;
    size_t file_size;
    std::vector<uint32_t> places; // where copies of the pattern are written
    bool scrambled_file;          // the file stores the pattern scrambled
    bool unscrambled_search;
    bool backward;
    bool found;
    // Compared when found is true; in the other cases the 0 has no meaning.
    uint32_t offset;
};

TEST(FindPattern, Cases) {
    // The 0x00 inside the pattern would cut short a search that treated it as a C string.
    const uint8_t pattern[6] = {'P', 'A', 'T', 0x00, 0xFE, 'N'};
    const uint32_t MiB = 0x100000;
    // A copy at MiB - 3 has three of its six bytes on each side of the 1 MiB border. For the
    // backward case, one MiB back from the end of a file of 2 MiB + 10 is MiB + 10, which the copy
    // at MiB + 7 straddles in the same way. The last two cases use the same file and differ in the
    // search flag.
    const SearchCase cases[] = {
        {"absent", 5000, {}, false, false, false, false, 0},
        {"at start", 5000, {0}, false, false, false, true, 0},
        {"at end", 5000, {4994}, false, false, false, true, 4994},
        {"across the first chunk border", MiB + 100, {MiB - 3}, false, false, false, true, MiB - 3},
        {"first of several forward", 3 * MiB, {MiB - 2, 2 * MiB + 5, 2 * MiB + 700}, false, false, false, true, MiB - 2},
        {"last of several backward", 3 * MiB, {10, MiB - 2, 2 * MiB + 5}, false, false, true, true, 2 * MiB + 5},
        {"backward across a chunk border", 2 * MiB + 10, {5, MiB + 7}, false, false, true, true, MiB + 7},
        {"backward in the first MiB only", 3 * MiB, {100}, false, false, true, true, 100},
        {"unscrambled search finds the scrambled copy", 2 * MiB, {MiB + 1}, true, true, false, true, MiB + 1},
        {"plain search misses the scrambled copy", 2 * MiB, {MiB + 1}, true, false, false, false, 0},
    };
    TempDir dir;
    for (const SearchCase& c : cases) {
        std::vector<uint8_t> file(c.file_size);
        for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<uint8_t>((i * 131) >> 3); // no 'P','A','T' run
        uint8_t copy[6];
        memcpy(copy, pattern, 6);
        // Just the stored copy is scrambled; find_pattern is given the plain pattern in every
        // case.
        if (c.scrambled_file) scramble_bytes(copy, 6);
        for (uint32_t at : c.places) memcpy(file.data() + at, copy, 6);
        write_file(dir / "f", file);
        PatternResult r = find_pattern((dir / "f").c_str(), pattern, 6, 0, c.unscrambled_search, c.backward);
        EXPECT_EQ(r.found, c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(r.offset, c.offset) << c.name;
        }
    }
}

TEST(QuickSearch, MatchesNaiveSearchOnRandomData) {
    // A fixed seed, so a failing round can be repeated.
    uint32_t x = 12345;
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> hay(50 + round % 37);
        // The top three bits leave the values 0 to 7, so short patterns often occur more than once
        // and the two directions give different answers.
        for (auto& b : hay) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 29); // small alphabet
        size_t len = 1 + round % 5;
        // Cut from the haystack itself, ending at 19 + 5 = 24 at most while the haystack has at
        // least 50 bytes, so a match exists in each round.
        std::vector<uint8_t> pat(hay.begin() + round % 20, hay.begin() + round % 20 + len);
        for (bool backward : {false, true}) {
            int64_t want = -1;
            for (size_t i = 0; i + len <= hay.size(); i++)
                if (memcmp(hay.data() + i, pat.data(), len) == 0) {
                    want = static_cast<int64_t>(i);
                    // Forward keeps the first match. Backward runs on, and the last match
                    // overwrites the earlier ones.
                    if (!backward) break;
                }
            EXPECT_EQ(quick_search(hay.data(), hay.size(), pat.data(), len, backward), want) << round;
        }
    }
}

} // namespace
