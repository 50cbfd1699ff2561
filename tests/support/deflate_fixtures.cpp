/*
 * Makes the test data, deflate streams, ZIP archives and stream-list records that tests feed to
 * the code under test. The generators give bytes that depend only on length and seed;
 * zlib_deflate, tuned_bytes and stored_blocks turn such bytes into streams by three different
 * routes. make_test_zip writes each member with its local header, remembers offset, sizes and CRC,
 * and then builds the directory from those notes. The functions share no state, so they can be
 * called in any order.
 */
#include "support/deflate_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "common/bytes.h"
#include "stages/deflate/tuned_deflate.h"

Bytes text_bytes(size_t n, uint32_t seed) {
    static const char* const WORDS[] = {"the ",     "package ", "stub ",   "deflate ", "stream ", "of ",
                                        "archive ", "zlib ",    "member ", "and ",     "data\n",  "byte ",
                                        "window ",  "match ",   "level ",  "Huffman ", "block ",  "= 42;\n"};
    Bytes out;
    // The longest word has 8 characters, so the loop overshoots n by at most 7 and the reserved
    // room suffices; the resize below cuts the last word short.
    out.reserve(n + 16);
    while (out.size() < n) {
        // The seed wraps at 32 bits by design of the generator. The choice uses bits from 16 up,
        // because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245 + 12345;
        const char* w = WORDS[(seed >> 16) % (sizeof WORDS / sizeof WORDS[0])];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    // Each byte depends only on the seed and its position, so a shorter result is a prefix of a
    // longer one with the same seed.
    Bytes out(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

Bytes zlib_deflate(std::span<const uint8_t> data, int level, int window_bits, int mem_level, int strategy) {
    // Zeroed allocator fields make zlib use its default ones.
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, strategy);
    // The bound is asked for after deflateInit2, since it depends on the settings. With that much
    // room a single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out is the real length and is read before deflateEnd releases the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes tuned_bytes(std::span<const uint8_t> data, const TunedCall& c) {
    Bytes out(data.size() * 2 + 1024);
    TunedStream s;
    tuned_deflate_init(&s, c.level, 8, c.window_bits, c.mem_level, 0, c.truncate, c.end_match_distance);
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    const size_t n = data.size();
    // With feed_step 0 the loop is skipped and everything goes in with the call after it. With 10
    // bytes and a step of 4 the loop feeds 4 and 4 and leaves 2; with 8 bytes it feeds 4 and
    // leaves 4, so the last feed is empty only for empty data.
    size_t done = 0, step = n;
    if (c.feed_step) {
        step = std::min<size_t>(c.feed_step, n);
        while (done + step < n) {
            // The input pointer is set anew from done, which counts every step as taken in full by
            // the call.
            s.next_in = data.data() + done;
            s.avail_in = static_cast<uint32_t>(step);
            tuned_deflate(&s, c.flush, c.min_match);
            done += step;
            step = std::min<size_t>(c.feed_step, n - done);
        }
    }
    s.next_in = data.data() + done;
    s.avail_in = static_cast<uint32_t>(step);
    tuned_deflate(&s, c.flush, c.min_match);
    // Finishing is a call of its own with no new input, so the last feed gets the same flush as
    // the others.
    tuned_deflate(&s, kTunedFinish, c.min_match);
    out.resize(s.total_out);
    tuned_deflate_end(&s);
    return out;
}

Bytes stored_blocks(std::span<const uint8_t> data, size_t block) {
    Bytes out;
    size_t at = 0;
    // The loop runs once even for empty data, which gives the final empty block 01 00 00 FF FF.
    // For other data block must be from 1 to 65535: 0 would make no progress, and the length field
    // has 16 bits.
    do {
        const size_t n = std::min(block, data.size() - at);
        out.push_back(at + n >= data.size() ? 1 : 0);
        // The length is followed by its complement: 5 bytes give 05 00 FA FF. With the flag byte
        // in front, a block costs 5 bytes more than its data.
        for (uint32_t v : {static_cast<uint32_t>(n), static_cast<uint32_t>(~n & 0xFFFF)}) {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < data.size());
    return out;
}

namespace {

void put16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes* b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

} // namespace

Bytes make_test_zip(const std::vector<TestZipMember>& members, const TestZipOptions& o) {
    Bytes out = o.prefix;
    // Offsets are stored less base. Behind a prefix of 100 bytes the first member has offset 0
    // when they count from the archive, and 100 when they count from the start of the file.
    const uint32_t base = o.offsets_from_archive ? static_cast<uint32_t>(o.prefix.size()) : 0;
    struct Written {
        uint32_t offset, crc, csize, usize;
        uint16_t flags;
    };
    std::vector<Written> written;
    for (const TestZipMember& m : members) {
        // Ready-made packed data wins over the method; without it, method 8 is compressed and any
        // other method stores the data as it is.
        const Bytes packed = !m.packed.empty() ? m.packed : m.method == 8 ? zlib_deflate(m.data, m.level, -15, m.mem_level) : m.data;
        Written w;
        w.offset = static_cast<uint32_t>(out.size()) - base;
        // CRC and plain size come from data even when packed is given, so the two must belong
        // together for a valid archive.
        w.crc = static_cast<uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
        w.csize = static_cast<uint32_t>(packed.size());
        w.usize = static_cast<uint32_t>(m.data.size());
        const bool descriptor = o.streaming && m.method == 8;
        w.flags = descriptor ? 8 : 0;
        put32(&out, 0x04034B50);
        put16(&out, 20);
        put16(&out, w.flags);
        put16(&out, m.method);
        put16(&out, 0);      // time
        put16(&out, 0x5821); // date
        // The real values still go into the descriptor behind the data and into the directory.
        put32(&out, descriptor ? 0 : w.crc);
        put32(&out, descriptor ? 0 : w.csize);
        put32(&out, descriptor ? 0 : w.usize);
        put16(&out, static_cast<uint32_t>(m.name.size()));
        put16(&out, 0);
        out.insert(out.end(), m.name.begin(), m.name.end());
        append_bytes(&out, packed);
        if (descriptor) {
            put32(&out, 0x08074B50);
            put32(&out, w.crc);
            put32(&out, w.csize);
            put32(&out, w.usize);
        }
        written.push_back(w);
    }
    // A given order may leave out or repeat members, and the entry counts at the end follow it.
    // Each index must be below the number of members.
    std::vector<size_t> order = o.directory_order;
    if (order.empty()) {
        order.resize(members.size());
        std::iota(order.begin(), order.end(), 0);
    }
    const uint32_t dir_offset = static_cast<uint32_t>(out.size()) - base;
    for (size_t i : order) {
        const TestZipMember& m = members[i];
        const Written& w = written[i];
        put32(&out, 0x02014B50);
        put16(&out, 20);
        put16(&out, 20);
        put16(&out, w.flags);
        put16(&out, m.method);
        put16(&out, 0);
        put16(&out, 0x5821);
        put32(&out, w.crc);
        put32(&out, w.csize);
        put32(&out, w.usize);
        put16(&out, static_cast<uint32_t>(m.name.size()));
        put16(&out, 0); // extra
        put16(&out, 0); // comment
        put16(&out, 0); // disk
        put16(&out, 0); // internal attributes
        put32(&out, 0); // external attributes
        put32(&out, w.offset);
        out.insert(out.end(), m.name.begin(), m.name.end());
    }
    // Adding base back to dir_offset gives the directory's real start, so the size is the same in
    // both offset modes.
    const uint32_t dir_size = static_cast<uint32_t>(out.size()) - base - dir_offset;
    put32(&out, 0x06054B50);
    put16(&out, 0);
    put16(&out, 0);
    put16(&out, static_cast<uint32_t>(order.size()));
    put16(&out, static_cast<uint32_t>(order.size()));
    put32(&out, dir_size);
    put32(&out, dir_offset);
    put16(&out, static_cast<uint32_t>(o.comment.size()));
    out.insert(out.end(), o.comment.begin(), o.comment.end());
    return out;
}

StreamDescriptor descriptor(uint32_t prefix, uint32_t data_len, int32_t compressed_len, uint32_t suffix, uint8_t flags) {
    // The braces zero whatever is not set below.
    StreamDescriptor d = {};
    d.prefix_len = prefix;
    d.data_len = data_len;
    d.compressed_len = compressed_len;
    d.suffix_len = suffix;
    d.flags = flags;
    return d;
}

void add_descriptor(Bytes* record, const StreamDescriptor& d) {
    uint8_t b[STREAM_DESCRIPTOR_SIZE];
    // Uses the shared writer rather than a layout of its own, so the records follow the code that
    // defines the format.
    put_stream_descriptor(&d, b);
    record->insert(record->end(), b, b + STREAM_DESCRIPTOR_SIZE);
}

void add_u16(Bytes* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
}
