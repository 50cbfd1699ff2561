// The gzip row: gzip members (RFC 1952) in .gz and .tgz files and anywhere inside other
// files, several in a row included.  Each member's deflate body is rebuilt by one
// stream list (type 13) per file; its header and its CRC-32 and size trailer stay
// plain bytes between the streams.
#include <zlib.h>

#include "builder/analysers/core/analyser_table.h"
#include "builder/analysers/core/deflate_pieces.h"
#include "builder/deflate/inflate.h"
#include "builder/deflate/parameter_search.h"
#include "common/bytes.h"

namespace {

// A member's data is inflated into memory; a larger one stays plain.
constexpr size_t MAX_MEMBER_DATA = 1u << 30;

// The fixed header and its fields.
constexpr size_t GZIP_ID1 = 0, GZIP_ID2 = 1, GZIP_METHOD = 2, GZIP_FLAGS = 3, GZIP_EXTRA_FLAGS = 8;
constexpr size_t GZIP_HEADER_FIXED = 10;
constexpr size_t GZIP_TRAILER = 8; // CRC-32 and ISIZE
constexpr uint8_t GZIP_MAGIC1 = 0x1F, GZIP_MAGIC2 = 0x8B, GZIP_DEFLATE = 8;
// FLG bits.
constexpr uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10, FLAGS_RESERVED = 0xE0;
// XFL: what gzip writes for its slowest and fastest levels.
constexpr uint8_t XFL_MAXIMUM = 2, XFL_FASTEST = 4;

// The length of the member header at the start of bytes (0 for none): the fixed part,
// then the optional fields the flags announce.
size_t header_length(std::span<const uint8_t> b) {
    if (b.size() < GZIP_HEADER_FIXED + GZIP_TRAILER || b[GZIP_ID1] != GZIP_MAGIC1 || b[GZIP_ID2] != GZIP_MAGIC2 ||
        b[GZIP_METHOD] != GZIP_DEFLATE || (b[GZIP_FLAGS] & FLAGS_RESERVED))
        return 0;
    const uint8_t flags = b[GZIP_FLAGS];
    size_t at = GZIP_HEADER_FIXED;
    if (flags & FEXTRA) {
        if (at + 2 > b.size()) return 0;
        at += 2 + get_le16(&b[at]);
    }
    for (const uint8_t text : {FNAME, FCOMMENT}) {
        if (!(flags & text)) continue;
        while (at < b.size() && b[at]) at++;
        at++; // the terminating zero
    }
    if (flags & FHCRC) {
        // The header's own CRC-32, low 16 bits: a cheap proof that this is a header.
        if (at + 2 > b.size() || (crc32(0, b.data(), static_cast<uInt>(at)) & 0xFFFF) != get_le16(&b[at])) return 0;
        at += 2;
    }
    return at <= b.size() ? at : 0;
}

struct Member {
    size_t body = 0;       // offset of the deflate data
    size_t length = 0;     // its length
    std::vector<uint8_t> data;
    uint8_t extra_flags = 0;
};

// The member at offset, with a trailer that matches its data; false when there is none.
bool read_member(std::span<const uint8_t> file, size_t offset, Member* m) {
    const size_t header = header_length(file.subspan(offset));
    if (!header) return false;
    m->body = offset + header;
    m->extra_flags = file[offset + GZIP_EXTRA_FLAGS];
    if (!inflate_stream(file.subspan(m->body), false, MAX_MEMBER_DATA, &m->data, &m->length)) return false;
    const size_t trailer = m->body + m->length;
    if (trailer + GZIP_TRAILER > file.size()) return false;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m->data.data(), static_cast<uInt>(m->data.size())));
    return get_le32(&file[trailer]) == crc && get_le32(&file[trailer + 4]) == static_cast<uint32_t>(m->data.size());
}

bool overlaps_taken(const AnalyserRun& run, uint64_t begin, uint64_t end) {
    for (const auto& [b, e] : run.taken)
        if (begin < e && b < end) return true;
    return false;
}

} // namespace

bool gzip_recognise(std::span<const uint8_t> bytes) { return bytes.size() >= GZIP_HEADER_FIXED + GZIP_TRAILER; }

void gzip_plan(std::span<const uint8_t> file, const AnalyserRun& run, AnalyserResult* result) {
    std::vector<Member> members;
    for (size_t pos = 0; pos + GZIP_HEADER_FIXED + GZIP_TRAILER <= file.size();) {
        Member m;
        if (file[pos] != GZIP_MAGIC1 || file[pos + 1] != GZIP_MAGIC2 || overlaps_taken(run, pos, pos + 1) ||
            !read_member(file, pos, &m) || overlaps_taken(run, pos, m.body + m.length + GZIP_TRAILER)) {
            pos++;
            continue;
        }
        pos = m.body + m.length + GZIP_TRAILER;
        members.push_back(std::move(m));
    }
    uint32_t failures = 0, successes = 0;
    RawParameters hint;
    bool have_hint = false;
    std::vector<RebuiltStream> items;
    for (const Member& m : members) {
        result->streams_found++;
        result->deflated_bytes += m.length;
        // See give_up_after.
        if (successes == 0 && failures >= run.options->give_up_after) continue;
        const int level_hint = m.extra_flags == XFL_MAXIMUM ? 9 : m.extra_flags == XFL_FASTEST ? 1 : -1;
        RebuiltStream r;
        if (m.length > INT32_MAX || !find_raw_parameters(file.subspan(m.body, m.length), m.data, have_hint ? &hint : nullptr,
                                                         level_hint, &r.raw, run.counters)) {
            failures++;
            continue;
        }
        successes++;
        // The members of one file nearly always come from one writer with one setting.
        hint = r.raw;
        have_hint = true;
        r.start = m.body;
        r.length = m.length;
        r.data = &m.data;
        items.push_back(r);
    }
    if (items.empty()) return;
    result->pieces.push_back(stream_list_piece(file, items));
    result->pieces.back().form = "gzip members";
}
