#include "builder/deflate_analysis.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "stages/deflate/tuned_deflate.h"

// ---------------------------------------------------------------------------------
// Inflating

namespace {

constexpr size_t INFLATE_CHUNK = 1u << 16;

// Runs an initialised inflater over bytes; see inflate_stream.
bool run_inflate(z_stream* z, std::span<const uint8_t> bytes, size_t max_data, std::vector<uint8_t>* data,
                 size_t* consumed) {
    data->clear();
    // zlib counts input in 32-bit units; files here are below 4 GiB.
    z->next_in = const_cast<Bytef*>(bytes.data());
    z->avail_in = static_cast<uInt>(std::min<size_t>(bytes.size(), UINT32_MAX));
    for (;;) {
        const size_t have = data->size();
        if (have >= max_data + 1) return false;
        data->resize(have + INFLATE_CHUNK);
        z->next_out = data->data() + have;
        z->avail_out = INFLATE_CHUNK;
        const int r = inflate(z, Z_NO_FLUSH);
        data->resize(have + INFLATE_CHUNK - z->avail_out);
        if (r == Z_STREAM_END) break;
        if (r != Z_OK) return false;
        if (z->avail_in == 0 && z->avail_out != 0) return false; // the bytes end inside the stream
    }
    if (data->size() > max_data) return false;
    *consumed = z->total_in;
    return true;
}

} // namespace

bool inflate_stream(std::span<const uint8_t> bytes, bool zlib_wrapper, size_t max_data, std::vector<uint8_t>* data,
                    size_t* consumed) {
    z_stream z = {};
    if (inflateInit2(&z, zlib_wrapper ? 15 : -15) != Z_OK) return false;
    const bool ok = run_inflate(&z, bytes, max_data, data, consumed);
    inflateEnd(&z);
    return ok;
}

bool zlib_header_valid(uint8_t cmf, uint8_t flg) {
    return (cmf & 15) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

// ---------------------------------------------------------------------------------
// zlib streams anywhere

std::vector<FoundStream> find_zlib_streams(std::span<const uint8_t> file, const ZlibScanOptions& options) {
    std::vector<FoundStream> found;
    if (file.size() < 6) return found;
    z_stream z = {};
    if (inflateInit2(&z, 15) != Z_OK) return found;
    std::vector<uint8_t> data;
    for (size_t pos = 0; pos + 6 <= file.size();) {
        // A block type of 3 does not exist: most false headers end here without an inflate.
        if (!zlib_header_valid(file[pos], file[pos + 1]) || ((file[pos + 2] >> 1) & 3) == 3) {
            pos++;
            continue;
        }
        inflateReset(&z);
        size_t consumed = 0;
        if (run_inflate(&z, file.subspan(pos), options.max_data, &data, &consumed) && consumed >= options.min_length) {
            found.push_back({pos, consumed, data});
            pos += consumed;
        } else {
            pos++;
        }
    }
    inflateEnd(&z);
    return found;
}

// ---------------------------------------------------------------------------------
// ZIP archives

namespace {

constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064B50;
constexpr uint32_t ZIP64_LOCATOR_SIZE = 20;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;

// End record fields.
constexpr size_t END_DISK = 4;
constexpr size_t END_DIRECTORY_DISK = 6;
constexpr size_t END_ENTRIES = 10;
constexpr size_t END_DIRECTORY_SIZE = 12;
constexpr size_t END_COMMENT_LENGTH = 20;
// ZIP64 end record fields.
constexpr size_t ZIP64_END_ENTRIES = 32;
constexpr size_t ZIP64_END_DIRECTORY_SIZE = 40;
constexpr size_t ZIP64_END_DIRECTORY_OFFSET = 48;
constexpr size_t ZIP64_LOCATOR_END_OFFSET = 8;
// Central-directory fields not in zip_stage.h.
constexpr size_t CENTRAL_METHOD = 10;
constexpr size_t CENTRAL_DISK = 34;
// Local header fields.
constexpr size_t LOCAL_NAME_LENGTH = 26;
constexpr size_t LOCAL_EXTRA_LENGTH = 28;

// Takes the ZIP64 extra field's values for the fields that hold all ones.
bool read_zip64_extra(const uint8_t* extra, size_t len, ZipMember* m) {
    for (size_t p = 0; p + 4 <= len;) {
        const uint16_t id = get_le16(extra + p);
        const uint16_t size = get_le16(extra + p + 2);
        if (p + 4 + size > len) return false;
        if (id == ZIP64_EXTRA_ID) {
            const uint8_t* v = extra + p + 4;
            size_t at = 0;
            auto take = [&](uint64_t* field) {
                if (*field != 0xFFFFFFFFu) return true;
                if (at + 8 > size) return false;
                *field = get_le64(v + at);
                at += 8;
                return true;
            };
            return take(&m->uncompressed_size) && take(&m->compressed_size) && take(&m->header_offset);
        }
        p += 4 + size;
    }
    return true;
}

} // namespace

bool parse_zip(std::span<const uint8_t> file, ZipArchive* zip, std::string* why) {
    *zip = ZipArchive{};
    const size_t n = file.size();
    if (n < END_RECORD_FIXED) {
        *why = "too short for an end record";
        return false;
    }
    // The end record is the last one whose comment reaches the end of the file.
    size_t end = SIZE_MAX;
    const size_t lowest = n >= END_RECORD_FIXED + 0xFFFF ? n - END_RECORD_FIXED - 0xFFFF : 0;
    for (size_t p = n - END_RECORD_FIXED + 1; p-- > lowest;) {
        if (get_le32(&file[p]) == ZIP_END_SIGNATURE && p + END_RECORD_FIXED + get_le16(&file[p + END_COMMENT_LENGTH]) == n) {
            end = p;
            break;
        }
    }
    if (end == SIZE_MAX) {
        *why = "no end record";
        return false;
    }
    const uint8_t* e = &file[end];
    if (get_le16(e + END_DISK) != 0 || get_le16(e + END_DIRECTORY_DISK) != 0) {
        *why = "a multi-disk archive";
        return false;
    }
    uint64_t entries = get_le16(e + END_ENTRIES);
    uint64_t dir_size = get_le32(e + END_DIRECTORY_SIZE);
    uint64_t dir_offset = get_le32(e + END_DIRECTORY_OFFSET);
    uint64_t records_start = end; // the directory ends where the end records begin
    if (entries == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu) {
        if (end < ZIP64_LOCATOR_SIZE || get_le32(&file[end - ZIP64_LOCATOR_SIZE]) != ZIP64_LOCATOR_SIGNATURE) {
            if (entries == 0xFFFF && dir_size != 0xFFFFFFFFu && dir_offset != 0xFFFFFFFFu) goto plain_end;
            *why = "ZIP64 values without a ZIP64 locator";
            return false;
        }
        {
            const uint64_t z64 = get_le64(&file[end - ZIP64_LOCATOR_SIZE + ZIP64_LOCATOR_END_OFFSET]);
            // The record sits right before the locator, whatever the offset says, if the
            // archive has bytes in front; find it there.
            uint64_t at = end - ZIP64_LOCATOR_SIZE;
            bool located = false;
            for (uint64_t guess : {z64, at >= 56 ? at - 56 : UINT64_MAX})
                if (guess != UINT64_MAX && guess + 56 <= at && get_le32(&file[guess]) == ZIP64_END_SIGNATURE) {
                    at = guess;
                    located = true;
                    break;
                }
            if (!located) {
                *why = "no ZIP64 end record";
                return false;
            }
            entries = get_le64(&file[at + ZIP64_END_ENTRIES]);
            dir_size = get_le64(&file[at + ZIP64_END_DIRECTORY_SIZE]);
            dir_offset = get_le64(&file[at + ZIP64_END_DIRECTORY_OFFSET]);
            records_start = at;
            zip->zip64 = true;
        }
    }
plain_end:
    if (dir_size > records_start) {
        *why = "the central directory does not fit before the end record";
        return false;
    }
    zip->directory_offset = records_start - dir_size;
    zip->directory_end = records_start;
    zip->end = n;
    if (dir_offset > zip->directory_offset) {
        *why = "the central directory is not where the end record says";
        return false;
    }
    // Bytes in front of the archive (a self-extractor, a script) shift every offset.
    zip->base = zip->directory_offset - dir_offset;

    uint64_t p = zip->directory_offset;
    for (uint64_t i = 0; i < entries; i++) {
        if (p + CENTRAL_ENTRY_FIXED > records_start || get_le32(&file[p]) != ZIP_CENTRAL_SIGNATURE) {
            *why = "a central-directory entry is damaged";
            return false;
        }
        const uint8_t* c = &file[p];
        ZipMember m;
        m.directory_position = static_cast<uint32_t>(i);
        m.directory_entry = static_cast<uint32_t>(p);
        m.method = get_le16(c + CENTRAL_METHOD);
        m.crc = get_le32(c + CENTRAL_CRC);
        m.compressed_size = get_le32(c + CENTRAL_COMPRESSED_SIZE);
        m.uncompressed_size = get_le32(c + CENTRAL_UNCOMPRESSED_SIZE);
        m.header_offset = get_le32(c + CENTRAL_LOCAL_OFFSET);
        const uint32_t name = get_le16(c + CENTRAL_NAME_LENGTH);
        const uint32_t extra = get_le16(c + CENTRAL_EXTRA_LENGTH);
        const uint32_t comment = get_le16(c + CENTRAL_COMMENT_LENGTH);
        const uint64_t next = p + CENTRAL_ENTRY_FIXED + name + extra + comment;
        if (next > records_start || !read_zip64_extra(c + CENTRAL_ENTRY_FIXED + name, extra, &m)) {
            *why = "a central-directory entry is damaged";
            return false;
        }
        if (get_le16(c + CENTRAL_DISK) != 0 && get_le16(c + CENTRAL_DISK) != 0xFFFF) {
            *why = "a multi-disk archive";
            return false;
        }
        m.header_offset += zip->base;
        if (m.header_offset + LOCAL_HEADER_FIXED > zip->directory_offset ||
            get_le32(&file[m.header_offset]) != ZIP_LOCAL_SIGNATURE) {
            *why = "a local header is not where the directory says";
            return false;
        }
        const uint8_t* l = &file[m.header_offset];
        m.flags = get_le16(l + LOCAL_FLAGS);
        m.header_len = LOCAL_HEADER_FIXED + get_le16(l + LOCAL_NAME_LENGTH) + get_le16(l + LOCAL_EXTRA_LENGTH);
        if (m.data_offset() > zip->directory_offset) {
            *why = "a local header runs into the central directory";
            return false;
        }
        zip->members.push_back(m);
        p = next;
    }
    if (p != records_start) {
        *why = "the central directory holds more than its entries";
        return false;
    }
    std::stable_sort(zip->members.begin(), zip->members.end(),
                     [](const ZipMember& a, const ZipMember& b) { return a.header_offset < b.header_offset; });
    return true;
}

// ---------------------------------------------------------------------------------
// Block structure

namespace {

constexpr int MAX_CODE_BITS = 15;

struct BitInput {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;
    uint32_t buf = 0;
    int count = 0;
    bool broken = false;

    uint32_t bits(int need) {
        while (count < need) {
            if (pos >= n) {
                broken = true;
                return 0;
            }
            buf |= static_cast<uint32_t>(p[pos++]) << count;
            count += 8;
        }
        const uint32_t v = buf & ((1u << need) - 1);
        buf >>= need;
        count -= need;
        return v;
    }
};

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct HuffmanCode {
    uint16_t count[MAX_CODE_BITS + 1];
    uint16_t symbol[320];
};

// False for an over-subscribed set of lengths; incomplete codes are allowed (a stream
// that uses a missing code fails when it is decoded).
bool build_code(HuffmanCode* h, const uint8_t* lengths, int n) {
    memset(h->count, 0, sizeof h->count);
    for (int s = 0; s < n; s++) h->count[lengths[s]]++;
    int left = 1;
    for (int len = 1; len <= MAX_CODE_BITS; len++) {
        left = (left << 1) - h->count[len];
        if (left < 0) return false;
    }
    uint16_t offs[MAX_CODE_BITS + 1];
    offs[1] = 0;
    for (int len = 1; len < MAX_CODE_BITS; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + h->count[len]);
    for (int s = 0; s < n; s++)
        if (lengths[s]) h->symbol[offs[lengths[s]]++] = static_cast<uint16_t>(s);
    return true;
}

// The next symbol, bit by bit (slow and simple: this decoder only looks at structure).
int decode_symbol(BitInput* in, const HuffmanCode* h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_CODE_BITS; len++) {
        code |= static_cast<int>(in->bits(1));
        if (in->broken) return -1;
        const int count = h->count[len];
        if (code - count < first) return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

constexpr uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

bool decode_codes(BitInput* in, const HuffmanCode* lit, const HuffmanCode* dist, DeflateTrace* t, DeflateBlock* b,
                  uint64_t* out) {
    for (;;) {
        const int sym = decode_symbol(in, lit);
        if (sym < 0) return false;
        if (sym < 256) {
            (*out)++;
            b->symbols++;
            t->ends_with_match = false;
            continue;
        }
        if (sym == 256) return true;
        const int li = sym - 257;
        if (li >= 29) return false;
        const uint32_t len = LENGTH_BASE[li] + in->bits(LENGTH_EXTRA[li]);
        const int ds = decode_symbol(in, dist);
        if (ds < 0 || ds >= 30) return false;
        const uint32_t d = DIST_BASE[ds] + in->bits(DIST_EXTRA[ds]);
        if (in->broken || d > *out) return false;
        *out += len;
        b->symbols++;
        t->ends_with_match = true;
        t->last_distance = d;
    }
}

} // namespace

bool trace_deflate(std::span<const uint8_t> raw, DeflateTrace* t) {
    *t = DeflateTrace{};
    BitInput in{raw.data(), raw.size()};
    uint64_t out = 0;
    // Built once, on whichever thread comes first; C++ makes that safe.
    struct FixedCodes {
        HuffmanCode lit, dist;
        FixedCodes() {
            uint8_t l[288];
            for (int s = 0; s < 288; s++) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
            build_code(&lit, l, 288);
            for (int s = 0; s < 30; s++) l[s] = 5;
            build_code(&dist, l, 30);
        }
    };
    static const FixedCodes fixed;
    for (;;) {
        DeflateBlock b;
        b.final = in.bits(1);
        b.type = static_cast<uint8_t>(in.bits(2));
        b.data_start = out;
        if (in.broken) return false;
        if (b.type == 0) {
            in.buf = 0;
            in.count = 0;
            if (in.pos + 4 > in.n) return false;
            const uint16_t len = get_le16(in.p + in.pos);
            if (static_cast<uint16_t>(~get_le16(in.p + in.pos + 2)) != len || in.pos + 4 + len > in.n) return false;
            in.pos += 4 + len;
            out += len;
            b.symbols = len;
            if (len) t->ends_with_match = false;
        } else if (b.type == 1) {
            if (!decode_codes(&in, &fixed.lit, &fixed.dist, t, &b, &out)) return false;
        } else if (b.type == 2) {
            const int nlen = static_cast<int>(in.bits(5)) + 257;
            const int ndist = static_cast<int>(in.bits(5)) + 1;
            const int ncode = static_cast<int>(in.bits(4)) + 4;
            if (in.broken || nlen > 286 || ndist > 30) return false;
            uint8_t lengths[320] = {};
            for (int i = 0; i < ncode; i++) lengths[CODE_LENGTH_ORDER[i]] = static_cast<uint8_t>(in.bits(3));
            HuffmanCode lencode, litcode, distcode;
            if (!build_code(&lencode, lengths, 19)) return false;
            uint8_t ld[320] = {};
            for (int i = 0; i < nlen + ndist;) {
                const int sym = decode_symbol(&in, &lencode);
                if (sym < 0) return false;
                if (sym < 16) {
                    ld[i++] = static_cast<uint8_t>(sym);
                    continue;
                }
                uint8_t v = 0;
                int rep;
                if (sym == 16) {
                    if (i == 0) return false;
                    v = ld[i - 1];
                    rep = 3 + static_cast<int>(in.bits(2));
                } else if (sym == 17) {
                    rep = 3 + static_cast<int>(in.bits(3));
                } else {
                    rep = 11 + static_cast<int>(in.bits(7));
                }
                if (i + rep > nlen + ndist) return false;
                while (rep--) ld[i++] = v;
            }
            if (in.broken || !build_code(&litcode, ld, nlen) || !build_code(&distcode, ld + nlen, ndist)) return false;
            if (!decode_codes(&in, &litcode, &distcode, t, &b, &out)) return false;
        } else {
            return false;
        }
        b.data_end = out;
        t->blocks.push_back(b);
        if (b.final) break;
    }
    t->consumed = in.pos;
    return true;
}

FlushPattern flush_pattern(const DeflateTrace& trace, uint64_t data_len) {
    FlushPattern f;
    std::vector<uint64_t> marks;
    bool stored = false, fixed = false;
    for (const DeflateBlock& b : trace.blocks) {
        if (b.symbols != 0 || b.final) continue;
        // A partial flush may leave two empty fixed blocks at one position.
        if (marks.empty() || marks.back() != b.data_start) marks.push_back(b.data_start);
        (b.type == 0 ? stored : fixed) = true;
    }
    if (marks.empty() || marks.back() != data_len) return f;
    const uint64_t step = marks.size() == 1 ? 0 : marks[0];
    for (size_t i = 0; i + 1 < marks.size(); i++)
        if (marks[i] != (i + 1) * step) return f;
    if (step != 0 && (data_len - marks[marks.size() - 2] > step || step > UINT32_MAX)) return f;
    f.feed_step = static_cast<uint32_t>(step);
    if (stored) {
        f.flush_modes.push_back(kTunedSyncFlush);
        f.flush_modes.push_back(kTunedFullFlush);
    }
    if (fixed) f.flush_modes.push_back(kTunedPartialFlush);
    return f;
}

// ---------------------------------------------------------------------------------
// Parameter search

namespace {

// One way of running the tuned encoder.
struct Candidate {
    int level = 6;
    int window_bits = -15;      // negative: raw deflate
    int mem_level = 8;
    uint8_t truncate = 0;
    uint32_t end_match_distance = 0;
    uint32_t min_match = 3;
    uint32_t feed_step = 0;     // type 5 only
    int flush = kTunedNoFlush;  // type 5 only
};

struct Outcome {
    bool finished = false;  // the encoder ended the stream within the output space
    bool exact = false;     // ... with exactly the expected bytes
    uint64_t out_len = 0;   // its length, when finished
    uint64_t matched = 0;   // leading bytes equal to the expected ones
};

constexpr size_t COMPARE_WINDOW = 1u << 18;
// A tail patch can lengthen a stream by at most this many bytes.
constexpr uint64_t MAX_LENGTHENING = 128;

// Follows the output as it comes.  Stops the run at a difference before tolerate_from
// (later ones could still be patched), when the output grows past what a patch could
// cut back, or past the stage's output space.
struct Comparison {
    std::span<const uint8_t> expected;
    uint64_t tolerate_from;
    uint64_t capacity;
    uint64_t seen = 0;
    bool differs = false;
    uint64_t matched = 0;

    bool take(const uint8_t* p, size_t len) {
        if (!differs) {
            const uint64_t avail = seen < expected.size() ? expected.size() - seen : 0;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len, avail));
            size_t k = 0;
            if (n) {
                const uint8_t* q = expected.data() + seen;
                if (memcmp(p, q, n) == 0)
                    k = n;
                else
                    while (p[k] == q[k]) k++;
            }
            matched = seen + k;
            if (k < len) {
                differs = true;
                if (matched < tolerate_from) return false;
            }
        }
        seen += len;
        return seen <= expected.size() + MAX_LENGTHENING && seen <= capacity;
    }
};

// Runs the encoder as the stages do: type 5 gives each feed step in one call with its
// flush mode (so such runs get the whole output space at once, as in the stage), then
// finishes; otherwise the data goes in pieces without flushing, which gives the same
// bytes, so that a wrong candidate can be dropped at its first differing block.
Outcome run_candidate(const Candidate& c, std::span<const uint8_t> data, std::span<const uint8_t> expected,
                      uint64_t capacity, uint64_t tolerate_from, std::vector<uint8_t>* buf, SearchCounters* counters) {
    Outcome o;
    TunedStream s;
    if (tuned_deflate_init(&s, c.level, 8, c.window_bits, c.mem_level, kTunedDefaultStrategy, c.truncate,
                           c.end_match_distance) != kTunedOk)
        return o;
    counters->candidates++;
    Comparison cmp{expected, tolerate_from, capacity};
    bool going = true;
    bool ended = false;
    const size_t n = data.size();
    if (c.flush == kTunedNoFlush) {
        if (buf->size() < COMPARE_WINDOW) buf->resize(COMPARE_WINDOW);
        size_t given = 0;
        while (going && !ended) {
            if (s.avail_in == 0 && given < n) {
                const size_t piece = std::min(n - given, COMPARE_WINDOW);
                s.next_in = data.data() + given;
                s.avail_in = static_cast<uint32_t>(piece);
                given += piece;
            }
            s.next_out = buf->data();
            s.avail_out = COMPARE_WINDOW;
            // Finishing with the last piece gives what a no-flush call with it and a
            // finish call without input give.
            const int r = tuned_deflate(&s, given == n ? kTunedFinish : kTunedNoFlush, c.min_match);
            going = cmp.take(buf->data(), COMPARE_WINDOW - s.avail_out);
            if (r == kTunedStreamEnd)
                ended = true;
            else if (r != kTunedOk)
                going = false;
        }
    } else {
        // The stage's single output buffer: one call per step must find all the space.
        const uint64_t space = std::min<uint64_t>(capacity, expected.size() + MAX_LENGTHENING);
        if (buf->size() < space) buf->resize(static_cast<size_t>(space));
        s.next_out = buf->data();
        s.avail_out = static_cast<uint32_t>(space);
        auto call = [&](const uint8_t* in, size_t len, int flush) {
            const uint64_t before = s.total_out;
            s.next_in = in;
            s.avail_in = static_cast<uint32_t>(len);
            const int r = tuned_deflate(&s, flush, c.min_match);
            going = cmp.take(buf->data() + before, static_cast<size_t>(s.total_out - before)) && going;
            if (r == kTunedStreamEnd) ended = true;
            else if (r != kTunedOk || s.avail_in != 0) going = false;
        };
        size_t done = 0;
        size_t step = n;
        if (c.feed_step) {
            step = std::min<size_t>(c.feed_step, n);
            while (going && done + step < n) {
                call(data.data() + done, step, c.flush);
                done += step;
                step = std::min<size_t>(n - done, c.feed_step);
            }
        }
        if (going) call(data.data() + done, step, c.flush);
        if (going && !ended) call(data.data() + n, 0, kTunedFinish);
    }
    counters->encoded += s.total_in;
    if (ended && going) {
        o.finished = true;
        o.out_len = s.total_out;
        o.exact = !cmp.differs && s.total_out == expected.size();
    }
    o.matched = cmp.differs ? cmp.matched : std::min<uint64_t>(cmp.seen, expected.size());
    tuned_deflate_end(&s);
    return o;
}

bool same_candidate(const Candidate& a, const Candidate& b) {
    return a.level == b.level && a.window_bits == b.window_bits && a.mem_level == b.mem_level &&
           a.truncate == b.truncate && a.end_match_distance == b.end_match_distance && a.min_match == b.min_match &&
           a.feed_step == b.feed_step && a.flush == b.flush;
}

// Levels ordered by how often writers use them.
constexpr int LEVEL_ORDER[] = {6, 9, 1, 5, 3, 2, 4, 7, 8, 0};

} // namespace

int zlib_header_level_bits(int level) {
    // zlib 1.2.1, for the default strategy.
    if (level < 2) return 0;
    if (level < 6) return 1;
    return level == 6 ? 2 : 3;
}

bool find_zlib_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const ZlibEntry* hint,
                          ZlibEntry* entry, SearchCounters* counters) {
    const uint64_t n = stream.size();
    if (n < 6 || !zlib_header_valid(stream[0], stream[1]) || data.size() > UINT32_MAX - ZLIB_OUTPUT_SLACK) return false;
    const uint64_t capacity = data.size() + ZLIB_OUTPUT_SLACK;
    if (n > capacity) return false;
    const int window_bits = (stream[0] >> 4) + 8;
    const int level_bits = stream[1] >> 6;
    const uint64_t tolerate_from = n >= 14 ? n - 14 : n;
    std::vector<uint8_t> buf;

    std::vector<Candidate> tried;
    Candidate patch_candidate;
    Outcome patch_outcome;
    bool have_patch = false;
    // True when c gives the stream; remembers the first run a tail patch could fix.
    auto attempt = [&](const Candidate& c) {
        if (zlib_header_level_bits(c.level) != level_bits) return false;
        for (const Candidate& t : tried)
            if (same_candidate(t, c)) return false;
        tried.push_back(c);
        const Outcome o = run_candidate(c, data, stream, capacity, tolerate_from, &buf, counters);
        if (o.exact) return true;
        if (!have_patch && o.finished && n >= 14 && o.matched >= n - 14 && o.out_len <= capacity &&
            static_cast<int64_t>(o.out_len) - static_cast<int64_t>(n) >= -128 &&
            static_cast<int64_t>(o.out_len) - static_cast<int64_t>(n) <= 127) {
            have_patch = true;
            patch_candidate = c;
            patch_outcome = o;
        }
        return false;
    };
    auto fill = [&](const Candidate& c) {
        *entry = ZlibEntry{};
        entry->data_len = static_cast<uint32_t>(data.size());
        entry->min_match = c.min_match == 3 ? 0 : c.min_match;
        entry->feed_step = c.feed_step;
        entry->params = zlib_params(c.level, c.window_bits, c.mem_level, c.truncate, c.flush);
    };

    if (hint) {
        Candidate c;
        c.level = zlib_params_level(hint->params);
        c.window_bits = window_bits;
        c.mem_level = zlib_params_mem_level(hint->params);
        c.truncate = zlib_params_truncate(hint->params);
        c.flush = zlib_params_flush(hint->params);
        c.feed_step = hint->feed_step;
        c.min_match = hint->min_match ? hint->min_match : 3;
        if (attempt(c)) {
            fill(c);
            return true;
        }
    }

    // Flush patterns: none first; the stream's empty blocks say which others to try.
    struct Feed {
        uint32_t step;
        int flush;
    };
    std::vector<Feed> feeds = {{0, kTunedNoFlush}};
    DeflateTrace trace;
    bool traced = false;
    struct Tier {
        uint32_t min_match;
        uint8_t truncate;
        std::vector<int> mem_levels;
    };
    const Tier tiers[] = {
        {3, 0, {8, 9}}, {3, 1, {8, 9}}, {3, 0, {7, 6, 5, 4, 3, 2, 1}}, {4, 0, {8, 9}}, {4, 1, {8, 9}},
    };
    for (const Tier& tier : tiers) {
        for (int mem : tier.mem_levels) {
            for (int level : LEVEL_ORDER) {
                if (zlib_header_level_bits(level) != level_bits) continue;
                if (!traced) {
                    traced = true;
                    if (trace_deflate(stream.subspan(2), &trace)) {
                        FlushPattern f = flush_pattern(trace, data.size());
                        for (int mode : f.flush_modes) feeds.push_back({f.feed_step, mode});
                    }
                }
                for (const Feed& feed : feeds) {
                    Candidate c;
                    c.level = level;
                    c.window_bits = window_bits;
                    c.mem_level = mem;
                    c.truncate = tier.truncate;
                    c.min_match = tier.min_match;
                    c.feed_step = feed.step;
                    c.flush = feed.flush;
                    if (attempt(c)) {
                        fill(c);
                        return true;
                    }
                }
            }
        }
    }
    if (!have_patch) return false;
    fill(patch_candidate);
    entry->has_tail_patch = 1;
    entry->tail_cut = static_cast<int8_t>(static_cast<int64_t>(patch_outcome.out_len) - static_cast<int64_t>(n));
    memcpy(entry->tail_bytes, stream.data() + n - 14, ZLIB_TAIL_BYTES);
    return true;
}

bool find_raw_parameters(std::span<const uint8_t> stream, std::span<const uint8_t> data, const RawParameters* hint,
                         int level_hint, RawParameters* found, SearchCounters* counters) {
    if (stream.size() > INT32_MAX || data.size() > UINT32_MAX) return false;
    std::vector<uint8_t> buf;
    std::vector<Candidate> tried;
    Candidate best;
    uint64_t best_matched = 0;
    auto attempt = [&](const Candidate& c) {
        for (const Candidate& t : tried)
            if (same_candidate(t, c)) return false;
        tried.push_back(c);
        const Outcome o = run_candidate(c, data, stream, UINT64_MAX, stream.size(), &buf, counters);
        if (o.exact) return true;
        if (o.matched > best_matched) {
            best_matched = o.matched;
            best = c;
        }
        return false;
    };
    auto of_flags = [](uint8_t flags, uint32_t emd) {
        Candidate c;
        c.level = descriptor_level(flags);
        c.mem_level = descriptor_mem_level(flags);
        c.truncate = descriptor_truncate(flags);
        c.end_match_distance = emd;
        return c;
    };
    auto fill = [&](const Candidate& c) {
        found->flags = descriptor_flags(c.level, c.mem_level, c.truncate);
        found->end_match_distance = c.end_match_distance;
    };
    if (hint && attempt(of_flags(hint->flags, hint->end_match_distance))) {
        fill(of_flags(hint->flags, hint->end_match_distance));
        return true;
    }
    // Memory level and truncation pairs: zlib's defaults, then the ones that imitate
    // encoders of the Info-ZIP family (zlib's 32 Ki-symbol buffer with a 15-bit hash, and
    // a block check every 4096 symbols).
    struct Combo {
        int mem_level;
        uint8_t truncate;
    };
    constexpr Combo combos[] = {{8, 0}, {9, 0}, {25, 1}, {25, 0}, {24, 1}, {24, 0}, {9, 1}, {8, 1}};
    std::vector<int> levels;
    if (level_hint >= 0 && level_hint <= 9) levels.push_back(level_hint);
    for (int l : LEVEL_ORDER)
        if (l != level_hint) levels.push_back(l);
    for (const Combo& combo : combos) {
        for (int level : levels) {
            Candidate c;
            c.level = level;
            c.mem_level = combo.mem_level;
            c.truncate = combo.truncate;
            if (attempt(c)) {
                fill(c);
                return true;
            }
        }
    }
    // A writer that sends the last match, when it runs to the end of the data, with a
    // distance of its own: the closest candidate again, with that distance.
    DeflateTrace trace;
    if (best_matched > 0 && trace_deflate(stream, &trace) && trace.ends_with_match) {
        Candidate c = best;
        c.end_match_distance = trace.last_distance;
        if (attempt(c)) {
            fill(c);
            return true;
        }
    }
    return false;
}
