#include "support/worker_fixtures.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "builder/analysers/deflate/zip.h"
#include "common/bytes.h"
#include "stages/deflate/zip_format.h"
#include "stages/deflate/zip_stage.h"
#include "stages/deflate/zlib_stage.h"

namespace {

// Sizes cycled through by the members and streams: empty, tiny, and up to a few blocks.
constexpr size_t SIZES[] = {0, 37, 900, 5000, 33000, 120000, 2000};

// Text of n bytes whose long repeats keep the encoders quick on large sizes.
Bytes long_text(size_t n, uint32_t seed) {
    Bytes a = text_bytes(n < 100000 ? n : 100000, seed);
    while (a.size() < n) a.push_back(a[a.size() - 99991]);
    return a;
}

} // namespace

StageBytes many_member_zip(uint32_t count, int bad_header_at) {
    std::vector<TestZipMember> members;
    const uint32_t big = count / 2, understated = count / 3;
    for (uint32_t i = 0; i < count; i++) {
        TestZipMember m;
        m.name = "m" + std::to_string(i) + (i % 11 == 10 ? "/" : ".txt");
        if (i % 11 != 10) m.data = long_text(i == big ? ZIP_WINDOW_SIZE * 2 + 12345 : SIZES[i % 7], i);
        if (i % 11 == 10 || i % 13 == 5) m.method = 0;
        m.level = 1 + static_cast<int>(i % 9);
        m.mem_level = i % 2 ? 9 : 8;
        if (m.method == 8) m.packed = tuned_bytes(m.data, {.level = m.level, .window_bits = -15, .mem_level = m.mem_level});
        // An empty deflated member has the two bytes of an empty final block.
        members.push_back(m);
    }
    TestZipOptions o;
    o.streaming = true;
    // The directory lists the odd members first, then the even ones.
    for (uint32_t i = 1; i < count; i += 2) o.directory_order.push_back(i);
    for (uint32_t i = 0; i < count; i += 2) o.directory_order.push_back(i);
    StageBytes b;
    b.want = make_test_zip(members, o);
    ZipArchive zip;
    std::string why;
    if (!parse_zip(b.want, &zip, &why)) return {};
    b.record.push_back(0);
    add_u16(&b.record, static_cast<uint16_t>(zip.members.size()));
    for (const ZipMember& m : zip.members) add_u16(&b.record, static_cast<uint16_t>(m.directory_position));
    for (size_t i = 0; i < zip.members.size(); i++) {
        const ZipMember& m = zip.members[i];
        const TestZipMember& t = members[i];
        const size_t header_at = b.input.size();
        append_bytes(&b.input, std::span<const uint8_t>(b.want).subspan(m.header_offset, m.header_len));
        if (static_cast<int>(i) == bad_header_at) b.input[header_at] = 'X';
        if (m.method == 8 && !t.data.empty()) b.member_data.push_back({b.input.size(), t.data.size()});
        append_bytes(&b.input, t.data); // deflated members go in uncompressed
        const uint32_t n = static_cast<uint32_t>(t.data.size());
        if (m.method == 8) {
            // The stage does not rely on the recorded length of a ZIP member.
            const int32_t c = i == understated ? 1 : static_cast<int32_t>(m.compressed_size);
            add_descriptor(&b.record, descriptor(m.header_len, n, c, 0, descriptor_flags(t.level, t.mem_level, false)));
        } else {
            add_descriptor(&b.record, descriptor(m.header_len, n, n ? -1 : 0, 0, 0));
        }
    }
    Bytes dir(b.want.begin() + static_cast<long>(zip.directory_offset), b.want.end());
    for (const ZipMember& m : zip.members) {
        memset(&dir[m.directory_entry - zip.directory_offset + ZIP_CENTRAL_CRC], 0xEE, 12);
        memset(&dir[m.directory_entry - zip.directory_offset + ZIP_CENTRAL_LOCAL_OFFSET], 0xEE, 4);
    }
    memset(&dir[zip.directory_end - zip.directory_offset + ZIP_END_DIRECTORY_OFFSET], 0xEE, 4);
    append_bytes(&b.input, dir);
    add_descriptor(&b.record, descriptor(ZIP_TERMINATOR, ZIP_TERMINATOR, 0, static_cast<uint32_t>(dir.size()), 0));
    if (bad_header_at >= 0) b.want.clear();
    return b;
}

StageBytes many_stream_list(uint32_t count, int wrong_length_at, bool cut_record) {
    StageBytes b;
    b.record.push_back(1);
    for (uint32_t i = 0; i < count; i++) {
        const Bytes prefix = bytes_of("<p" + std::to_string(i) + ">");
        const Bytes suffix = i % 3 ? bytes_of("</" + std::to_string(i) + ">") : Bytes{};
        append_bytes(&b.input, prefix);
        append_bytes(&b.want, prefix);
        const uint32_t p = static_cast<uint32_t>(prefix.size()), s = static_cast<uint32_t>(suffix.size());
        if (i % 9 == 4) {
            const Bytes plain = random_bytes(3000 + i, i);
            append_bytes(&b.input, plain);
            append_bytes(&b.want, plain);
            add_descriptor(&b.record, descriptor(p, static_cast<uint32_t>(plain.size()), 0, s, 0));
        } else {
            const Bytes data = long_text(i == count / 2 ? ZIP_WINDOW_SIZE + 300000 : SIZES[i % 7], 100 + i);
            const int level = 1 + static_cast<int>(i % 9), mem_level = i % 2 ? 9 : 8;
            const Bytes packed = tuned_bytes(data, {.level = level, .window_bits = -15, .mem_level = mem_level});
            append_bytes(&b.input, data);
            append_bytes(&b.want, packed);
            const int32_t c = static_cast<int32_t>(packed.size()) + (static_cast<int>(i) == wrong_length_at ? 1 : 0);
            add_descriptor(&b.record, descriptor(p, static_cast<uint32_t>(data.size()), c, s,
                           descriptor_flags(level, mem_level, false)));
        }
        append_bytes(&b.input, suffix);
        append_bytes(&b.want, suffix);
    }
    const Bytes tail = bytes_of("<tail>");
    append_bytes(&b.input, tail);
    append_bytes(&b.want, tail);
    if (!cut_record) add_descriptor(&b.record, descriptor(ZIP_TERMINATOR, 0, -1, static_cast<uint32_t>(tail.size()), 0));
    if (wrong_length_at >= 0 || cut_record) b.want.clear();
    return b;
}

StageBytes many_zlib_streams(uint32_t count, int too_long_at, int patch_outside_at) {
    StageBytes b;
    for (uint32_t i = 0; i < count; i++) {
        const Bytes between = i % 4 == 1 ? Bytes{} : random_bytes(10 + i, 500 + i);
        append_bytes(&b.input, between);
        append_bytes(&b.want, between);
        ZlibEntry e = {};
        e.prefix_len = static_cast<uint32_t>(between.size());
        TunedCall call;
        call.level = 1 + static_cast<int>(i % 9);
        call.window_bits = 9 + static_cast<int>(i % 7);
        call.mem_level = i % 2 ? 9 : 8;
        if (i % 5 == 2) {
            call.feed_step = 4096;
            call.flush = 2;
        }
        Bytes data = long_text(i == count / 2 ? 3000000 : SIZES[i % 7], 900 + i);
        if (static_cast<int>(i) == too_long_at) {
            data = random_bytes(20000, i);
            call = {.level = 0, .mem_level = 1};
        }
        if (static_cast<int>(i) == patch_outside_at) data = text_bytes(100, i);
        e.data_len = static_cast<uint32_t>(data.size());
        e.feed_step = call.feed_step;
        e.params = zlib_params(call.level, call.window_bits, call.mem_level, false, call.flush);
        Bytes packed = tuned_bytes(data, call);
        if (static_cast<int>(i) == patch_outside_at) {
            e.has_tail_patch = 1;
            e.tail_cut = 120;
        } else if (i % 6 == 3 && packed.size() >= 16) {
            // The ten bytes before the trailer replaced and the trailer moved 2 bytes in.
            e.has_tail_patch = 1;
            e.tail_cut = 2;
            for (int k = 0; k < 10; k++) e.tail_bytes[k] = static_cast<uint8_t>(0xB0 + k);
            const Bytes trailer(packed.end() - 4, packed.end());
            const size_t n = packed.size() - 2;
            std::copy(e.tail_bytes, e.tail_bytes + 10, packed.begin() + static_cast<long>(n - 14));
            std::copy(trailer.begin(), trailer.end(), packed.begin() + static_cast<long>(n - 4));
            packed.resize(n);
        }
        append_bytes(&b.input, data);
        append_bytes(&b.want, packed);
        uint8_t rec[ZLIB_PATCHED_ENTRY_SIZE];
        b.record.insert(b.record.end(), rec, rec + put_zlib_entry(&e, rec));
    }
    const Bytes tail = bytes_of("the rest of the file");
    append_bytes(&b.input, tail);
    append_bytes(&b.want, tail);
    if (too_long_at >= 0 || patch_outside_at >= 0) b.want.clear();
    return b;
}
