/*
 * Packs found deflate streams into one piece: the input takes gap bytes and uncompressed data by
 * turns, and the record takes an entry for each accepted stream with the lengths of both. Both
 * builders move a cursor, at, that stands just behind the last accepted stream. The items must be
 * sorted by start and not empty, since the first one sets where the piece begins.
 */
#include "builder/analysers/core/deflate_pieces.h"

namespace {

void append(std::vector<uint8_t>* out, std::span<const uint8_t> b) { out->insert(out->end(), b.begin(), b.end()); }

} // namespace

void put_descriptor(std::vector<uint8_t>* out, const StreamDescriptor& d) {
    uint8_t b[STREAM_DESCRIPTOR_SIZE];
    put_stream_descriptor(&d, b);
    out->insert(out->end(), b, b + STREAM_DESCRIPTOR_SIZE);
}

FilePiece zlib_piece(std::span<const uint8_t> bytes, const std::vector<RebuiltStream>& items) {
    FilePiece p;
    p.type = 5;
    p.form = "zlib streams";
    p.begin = items.front().start;
    uint64_t at = p.begin;
    for (const RebuiltStream& r : items) {
        // Keeps r.start - at from wrapping below zero. With streams at 100 (50 long), 140 and 200,
        // the second is skipped and the third gets prefix_len 200 - 150 = 50.
        if (r.start < at) continue;
        ZlibEntry e = r.zlib;
        e.prefix_len = static_cast<uint32_t>(r.start - at);
        e.data_len = static_cast<uint32_t>(r.data->size());
        append(&p.input, bytes.subspan(at, r.start - at));
        append(&p.input, *r.data);
        uint8_t b[ZLIB_PATCHED_ENTRY_SIZE];
        // Only as many bytes of b are appended as put_zlib_entry returns.
        p.record.insert(p.record.end(), b, b + put_zlib_entry(&e, b));
        at = r.start + r.length;
        p.streams++;
        p.rebuilt_bytes += r.length;
        p.expanded_bytes += r.data->size();
    }
    p.end = at;
    return p;
}

FilePiece stream_list_piece(std::span<const uint8_t> bytes, const std::vector<RebuiltStream>& items) {
    FilePiece p;
    p.type = 13;
    p.begin = items.front().start;
    p.record.push_back(1);
    uint64_t at = p.begin;
    for (const RebuiltStream& r : items) {
        if (r.start < at) continue;
        StreamDescriptor d = {};
        d.prefix_len = static_cast<uint32_t>(r.start - at);
        d.data_len = static_cast<uint32_t>(r.data->size());
        d.compressed_len = static_cast<int32_t>(r.length);
        d.flags = r.raw.flags;
        d.end_match_distance = r.raw.end_match_distance;
        put_descriptor(&p.record, d);
        append(&p.input, bytes.subspan(at, r.start - at));
        append(&p.input, *r.data);
        at = r.start + r.length;
        p.streams++;
        p.rebuilt_bytes += r.length;
        p.expanded_bytes += r.data->size();
    }
    // A last descriptor that stands for no stream closes the list.
    StreamDescriptor t = {};
    t.prefix_len = ZIP_TERMINATOR;
    t.compressed_len = -1;
    put_descriptor(&p.record, t);
    p.end = at;
    return p;
}
