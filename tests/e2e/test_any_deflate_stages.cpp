// Stage type 40 (deflate from any encoder) run by the real stubs: each case is one file
// whose bytes are the stage's input, with a record the builder's coder made (from streams
// of the system zlib at settings the exact stages do not cover, and hand-made blocks), or
// one damaged on purpose.  The extracted file must be the stream, or the run must end
// with the failure site's error code and leave nothing behind.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "builder/deflate/any_deflate_encode.h"
#include "common/bytes.h"
#include "package/format.h"
#include "stages/deflate/any_deflate_stage.h"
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
    std::function<Built()> build;
    const char* error = nullptr;  // the tail of the expected error code; null: success
};

Bytes raw_deflate(const Bytes& data, int level, int strategy) {
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A stream and its parse; change() may alter the parse before it is coded, damage() the
// record after.  The input is a prefix, the data and a tail; want the prefix, the stream
// and the tail.
Built stream_case(const Bytes& data, const Bytes& stream, const std::function<void(ParsedDeflate*)>& change = {},
                  const std::function<void(Bytes*)>& damage = {}) {
    ParsedDeflate parsed;
    std::string why;
    EXPECT_TRUE(parse_deflate(stream, data, &parsed, &why)) << why;
    if (change) change(&parsed);
    const Bytes corrections = code_any_deflate(data, parsed, 64);
    Built b;
    b.record = any_deflate_entry(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(parsed.consumed), 64,
                                 corrections);
    const Bytes prefix = bytes_of("prefix"), tail = bytes_of("tail");
    put_le32(b.record.data(), static_cast<uint32_t>(prefix.size()));
    if (damage) damage(&b.record);
    b.input = prefix;
    append_bytes(&b.input, data);
    append_bytes(&b.input, tail);
    b.want = prefix;
    append_bytes(&b.want, stream);
    append_bytes(&b.want, tail);
    return b;
}

Built zlib_case(int level, int strategy, const std::function<void(Bytes*)>& damage = {}) {
    const Bytes data = text_bytes(200000, 40);
    return stream_case(data, raw_deflate(data, level, strategy), {}, damage);
}

// The first dynamic block written with its header's own fields instead of zlib's, and
// those fields damaged by change.
Built raw_tree_case(const std::function<void(AdBlock*)>& change) {
    const Bytes data = text_bytes(50000, 41);
    return stream_case(data, raw_deflate(data, 9, Z_DEFAULT_STRATEGY), [&](ParsedDeflate* p) {
        for (AdBlock& b : p->blocks)
            if (b.type == AD_DYNAMIC) {
                b.zlib_tree = 0;
                change(&b);
                return;
            }
    });
}

constexpr size_t COMPRESSED_LEN = 8, CHAIN = 12, CORRECTIONS_LEN = 16;

const StageCase CASES[] = {
    {"ZlibLevel9", [] { return zlib_case(9, Z_DEFAULT_STRATEGY); }},
    {"ZlibFixedCodes", [] { return zlib_case(6, Z_FIXED); }},
    {"ZlibStoredBlocks", [] { return zlib_case(0, Z_DEFAULT_STRATEGY); }},
    {"ZlibHuffmanOnly", [] { return zlib_case(6, Z_HUFFMAN_ONLY); }},
    {"OwnTreeHeader", [] { return raw_tree_case([](AdBlock*) {}); }},
    {"EmptyData", [] { return stream_case({}, raw_deflate({}, 6, Z_DEFAULT_STRATEGY)); }},
    // Damaged records.
    {"StreamLongerThanTheRecordSays",
     [] { return zlib_case(9, Z_DEFAULT_STRATEGY, [](Bytes* r) { put_le32(&(*r)[COMPRESSED_LEN], get_le32(&(*r)[COMPRESSED_LEN]) - 1); }); },
     ".6717.460.48.2.25021"},
    {"StreamShorterThanTheRecordSays",
     [] { return zlib_case(9, Z_DEFAULT_STRATEGY, [](Bytes* r) { put_le32(&(*r)[COMPRESSED_LEN], get_le32(&(*r)[COMPRESSED_LEN]) + 1); }); },
     ".6717.460.48.2.25021"},
    {"CorrectionsCutShort",
     [] {
         return zlib_case(9, Z_DEFAULT_STRATEGY, [](Bytes* r) {
             const uint32_t n = get_le32(&(*r)[CORRECTIONS_LEN]);
             put_le32(&(*r)[CORRECTIONS_LEN], n / 2);
             r->resize(ANY_DEFLATE_ENTRY_SIZE + n / 2);
         });
     },
     ".6717.440.48.2.25021"},
    {"StoredBlockPastTheData",
     [] {
         const Bytes data = text_bytes(3000, 42);
         return stream_case(data, raw_deflate(data, 0, Z_DEFAULT_STRATEGY),
                            [](ParsedDeflate* p) { p->blocks[0].stored_len += 10; });
     },
     ".6717.440.48.2.25021"},
    {"MatchBeforeTheDataStarts",
     [] {
         const Bytes data = text_bytes(3000, 43);
         return stream_case(data, raw_deflate(data, 9, Z_DEFAULT_STRATEGY), [](ParsedDeflate* p) {
             for (AdToken& t : p->tokens)
                 if (t.len) {
                     t.dist = 30000;
                     return;
                 }
         });
     },
     ".6717.440.48.2.25021"},
    {"TreeHeaderWithTooManyCodes", [] { return raw_tree_case([](AdBlock* b) { b->tree.nlen = 287; }); },
     ".6717.450.48.2.25021"},
    {"TreeHeaderOverSubscribed",
     [] { return raw_tree_case([](AdBlock* b) { memset(b->tree.cl, 1, sizeof b->tree.cl); }); },
     ".6717.450.48.2.25021"},
    {"UnknownBlockType",
     [] {
         const Bytes data = text_bytes(3000, 44);
         return stream_case(data, raw_deflate(data, 9, Z_DEFAULT_STRATEGY), [](ParsedDeflate* p) { p->blocks[0].type = 3; });
     },
     ".6717.450.48.2.25021"},
    {"NoSearchChain",
     [] { return zlib_case(9, Z_DEFAULT_STRATEGY, [](Bytes* r) { put_le16(&(*r)[CHAIN], 0); }); },
     ".6717.410.48.2.25021"},
    {"EntryCutShort", [] { return zlib_case(9, Z_DEFAULT_STRATEGY, [](Bytes* r) { r->resize(r->size() - 1); }); },
     ".6717.410.48.2.25021"},
    {"RecordMissing",
     [] {
         Built b = zlib_case(9, Z_DEFAULT_STRATEGY);
         b.with_record = false;
         return b;
     },
     ".6717.400.48.2.25021"},
};

class AnyDeflateStages : public StubCaseTest {};

TEST_P(AnyDeflateStages, Rebuilds) {
    const StageCase& c = CASES[std::get<1>(GetParam())];
    const Built b = c.build();
    std::vector<PackRecord> records;
    if (b.with_record) records.push_back({TAG_ANYD, 0, b.record});
    const PackagePlan plan = one_file_plan("rebuilt", static_cast<uint32_t>(b.want.size()),
                                           stage_chain({STAGE_ANY_DEFLATE}, b.input), records);
    expect_file_rebuilt(target(), plan, "rebuilt", b.want, c.error);
}

INSTANTIATE_TEST_SUITE_P(Linux, AnyDeflateStages, cases_on(Target::linux_stub, std::size(CASES)), case_names(CASES));
INSTANTIATE_TEST_SUITE_P(Wine, AnyDeflateStages, cases_on(Target::windows_stub, std::size(CASES)), case_names(CASES));

} // namespace
