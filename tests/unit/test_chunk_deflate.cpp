// Tests for the cabinet chunk encoder: every recorded zlib 0.93 row must come out byte
// for byte through chunk_deflate's callbacks, every chunk must inflate to its piece, and
// encoders working side by side must not see each other's windows.
#include "stages/deflate/chunk_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../support/sha256.h"
#include "../support/vectors.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Takes the whole file unchanged. A path that cannot be opened gives an empty vector, not an
// error, so a missing input shows up only in the checks made on it later.
Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A file fed in ISCAB_CHUNK_SIZE reads, its chunks collected; fail_read/fail_write make
// the n-th call (from 1) fail.
struct Feed {
    // Borrowed: the input has to outlive the Feed.
    const Bytes* in;
    size_t pos = 0;
    Bytes out;
    // Deflate length of each chunk, without the two length bytes in front of it.
    std::vector<uint32_t> piece_lens;
    int reads = 0, writes = 0;
    // 0 means no failure, because the counters are raised before they are compared and so start at
    // 1.
    int fail_read = 0, fail_write = 0;
};

// Hands out at most cap bytes from pos on. At the end of the input it returns 0, which is how the
// encoder learns that no piece is left; -1 reports a failure.
int feed_read(void* user, uint8_t* buf, uint32_t cap) {
    auto* f = static_cast<Feed*>(user);
    if (++f->reads == f->fail_read) return -1;
    size_t n = std::min<size_t>(cap, f->in->size() - f->pos);
    std::copy_n(f->in->data() + f->pos, n, buf);
    f->pos += n;
    return static_cast<int>(n);
}

int feed_write(void* user, const uint8_t* chunk, uint32_t len) {
    auto* f = static_cast<Feed*>(user);
    // The failing call is counted too, so a run whose first write fails ends with writes == 1 and
    // nothing added to out.
    if (++f->writes == f->fail_write) return -1;
    f->out.insert(f->out.end(), chunk, chunk + len);
    // A chunk arrives with its own length in the first two bytes; only the deflate data behind
    // them counts here.
    f->piece_lens.push_back(len - 2);
    return 0;
}

// True only if data is one complete raw deflate stream that gives exactly the wanted bytes,
// inflated without any window from earlier chunks.
bool inflates_raw(const uint8_t* data, size_t len, const uint8_t* want, size_t want_len) {
    z_stream z{};
    // Negative window bits mean raw deflate: no zlib header and no checksum, with a window of 32
    // KiB.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    // One byte more than wanted, so that a stream giving too much shows in total_out and does not
    // merely stop at a full buffer.
    Bytes out(want_len + 1);
    z.next_in = const_cast<uint8_t*>(data);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    // The input must be used up to its last byte as well, which catches a chunk with bytes behind
    // its final block. The lengths are compared first, so std::equal stays inside out.
    bool ok = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == want_len &&
              std::equal(want, want + want_len, out.begin());
    inflateEnd(&z);
    return ok;
}

struct Row {
    std::string input;
    size_t pieces;
    std::string result;
    size_t out_len;
    std::string sha;
    std::string piece_lens;
};

std::vector<Row> load_rows(const fs::path& tsv) {
    std::ifstream f(tsv);
    std::string line;
    // The first line holds the column names.
    std::getline(f, line);
    std::vector<Row> rows;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        Row r;
        // Columns are split at white space, so none may be empty; a row without chunks has "-" as
        // its last column, which is what join gives for an empty list.
        ls >> r.input >> r.pieces >> r.result >> r.out_len >> r.sha >> r.piece_lens;
        rows.push_back(r);
    }
    return rows;
}

std::string join(const std::vector<uint32_t>& v) {
    if (v.empty()) return "-";
    std::string s;
    for (uint32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

TEST(ChunkDeflate, MatchesEveryZlib093Row) {
    TROV_REQUIRE_VECTORS("zlib-0.93-chunks.tsv");
    const fs::path dir = testsupport::vectors_dir();
    const fs::path tsv = dir / "zlib-0.93-chunks.tsv";
    std::vector<Row> rows = load_rows(tsv);
    // Keeps an empty or shortened table from passing with few rows or none compared.
    ASSERT_GE(rows.size(), 17u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        Bytes in = read_file(dir / "inputs" / r.input);
        Feed f{&in};
        int rc = chunk_deflate(feed_read, feed_write, &f);
        // An ok run makes one read more than it has pieces, the one that returns 0; a failed run
        // stops at the piece it could not store. Hence the 1 taken off below only for ok.
        EXPECT_EQ(rc, r.result == "ok" ? CHUNK_OK : CHUNK_FAILED);
        // A stored row's piece count includes the piece that did not fit.
        EXPECT_EQ(static_cast<size_t>(f.reads - (rc == CHUNK_OK ? 1 : 0)), r.pieces);
        EXPECT_EQ(f.out.size(), r.out_len);
        EXPECT_EQ(testsupport::sha256_hex(f.out), r.sha);
        EXPECT_EQ(join(f.piece_lens), r.piece_lens);
        // Two positions move side by side: at steps over a length field and its chunk in the
        // output, piece over the input bytes that chunk stands for. The last piece may be shorter
        // than ISCAB_CHUNK_SIZE.
        size_t at = 0, piece = 0;
        for (uint32_t len : f.piece_lens) {
            size_t n = std::min<size_t>(ISCAB_CHUNK_SIZE, in.size() - piece);
            EXPECT_TRUE(inflates_raw(f.out.data() + at + 2, len, in.data() + piece, n)) << "piece at " << piece;
            at += 2 + len;
            piece += n;
        }
    }
}

// Two files compressed chunk by chunk in turn, with two encoders, give what each gives
// alone: a chunk sees only the earlier chunks of its own file.
TEST(ChunkDeflate, EncodersKeepTheirOwnWindows) {
    TROV_REQUIRE_VECTORS("inputs/edge-stale.bin", "inputs/licenses.txt");
    const fs::path dir = testsupport::vectors_dir();
    Bytes a = read_file(dir / "inputs" / "edge-stale.bin");
    Bytes b = read_file(dir / "inputs" / "licenses.txt");

    // EXPECT and not ASSERT, since ASSERT returns without a value and the lambda has to return the
    // output.
    auto alone = [](const Bytes& in) {
        Feed f{&in};
        EXPECT_EQ(chunk_deflate(feed_read, feed_write, &f), CHUNK_OK);
        return f.out;
    };
    Bytes want_a = alone(a), want_b = alone(b);

    ChunkDeflater* da = chunk_deflater_new();
    ChunkDeflater* db = chunk_deflater_new();
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    Bytes got_a, got_b;
    uint8_t chunk[ISCAB_CHUNK_SPACE];
    for (size_t pos = 0; pos < std::max(a.size(), b.size()); pos += ISCAB_CHUNK_SIZE) {
        for (auto [d, in, got] : {std::tuple{da, &a, &got_a}, std::tuple{db, &b, &got_b}}) {
            // The shorter file ends first; the longer one goes on with its own encoder.
            if (pos >= in->size()) continue;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(ISCAB_CHUNK_SIZE, in->size() - pos));
            uint32_t len = 0;
            ASSERT_TRUE(chunk_deflate_piece(d, in->data() + pos, n, chunk, ISCAB_CHUNK_SPACE, &len));
            // chunk_deflate_piece gives the bare deflate data, so the length is put in front here,
            // low byte first, to match what chunk_deflate passes to its write callback.
            got->push_back(static_cast<uint8_t>(len));
            got->push_back(static_cast<uint8_t>(len >> 8));
            got->insert(got->end(), chunk, chunk + len);
        }
    }
    chunk_deflater_free(da);
    chunk_deflater_free(db);
    EXPECT_EQ(got_a, want_a);
    EXPECT_EQ(got_b, want_b);
}

TEST(ChunkDeflate, CallbackFailuresEndTheRun) {
    Bytes in(70000);
    // The text has 13 characters, so the index never reaches its terminating zero. The 70000 bytes
    // make three pieces, as the last case shows with its three writes.
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>("chunked text "[i % 13]);
    struct Case {
        const char* what;
        int fail_read, fail_write;
        int want;
        int want_writes;
    } cases[] = {
        {"first read fails", 1, 0, CHUNK_CALLBACK, 0},
        {"third read fails after two chunks", 3, 0, CHUNK_CALLBACK, 2},
        {"first write fails", 0, 1, CHUNK_CALLBACK, 1},
        {"second write fails", 0, 2, CHUNK_CALLBACK, 2},
        {"no failure", 0, 0, CHUNK_OK, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Feed f{&in};
        f.fail_read = c.fail_read;
        f.fail_write = c.fail_write;
        EXPECT_EQ(chunk_deflate(feed_read, feed_write, &f), c.want);
        EXPECT_EQ(f.writes, c.want_writes);
    }
}

}  // namespace
