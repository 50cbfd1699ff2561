#include "builder/engine/stream_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "builder/package/file_io.h"
#include "common/bytes.h"
#include "package/format.h"

PackRecord StreamLayout::apos_record() const {
    PackRecord r;
    r.tag = TAG_APOS;
    r.data.resize(segments.size() * 8);
    for (size_t i = 0; i < segments.size(); i++) {
        put_le32(r.data.data() + 8 * i, segments[i].first);
        put_le32(r.data.data() + 8 * i + 4, segments[i].second);
    }
    return r;
}

namespace {

constexpr uint8_t FILLER[4] = {0, 0, 0, 0};

uint64_t block_of(uint64_t offset) { return offset / DECODED_BLOCK; }

void emit_group(StreamLayout* l, std::span<const uint8_t> data, unsigned depth) {
    for (unsigned k = 0; k < depth; k++) {
        l->stage(STAGE_PASS_THROUGH);
        l->bytes(FILLER);
    }
    l->bytes(data);
    l->bytes(FILLER); // the innermost stage's tail; the outer ones end with their inner one
    for (unsigned k = 0; k < depth; k++) l->resume();
}

} // namespace

void wrap_pass_through(StreamLayout* l, std::span<const uint8_t> data, unsigned depth) {
    if (depth == 0) {
        l->bytes(data);
        return;
    }
    while (true) {
        const uint64_t o = l->offset();
        const uint64_t head = 4ull * depth;
        const uint64_t d = data.size();
        const uint64_t last_read = d ? o + head + d - 1 : o + head - 1;
        const uint64_t tail_end = o + head + d + 3;
        if (block_of(last_read) == block_of(tail_end)) {
            emit_group(l, data, depth);
            return;
        }
        // End this group right at the border the tail would cross.
        const uint64_t border = block_of(tail_end) * DECODED_BLOCK;
        if (border >= o + head + 4 + 1) {
            const size_t d1 = static_cast<size_t>(border - (o + head + 4));
            emit_group(l, data.first(d1), depth);
            data = data.subspan(d1);
        } else {
            // Not even the headers fit before the border: these bytes stay plain.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(border - o, d));
            l->bytes(data.first(n));
            data = data.subspan(n);
        }
        if (data.empty()) return;
    }
}

bool layout_files_wrapped(PackagePlan* plan, unsigned depth, std::string* error) {
    StreamLayout l;
    for (const PackEntry& e : plan->entries) {
        if (e.attributes & ENTRY_DIRECTORY) continue;
        l.file_start();
        if (e.attributes & ENTRY_EMPTY_FILE) continue;
        std::vector<uint8_t> data;
        if (!read_entry_source(e, &data, error)) return false;
        wrap_pass_through(&l, data, depth);
    }
    plan->stream = std::move(l.stream);
    plan->files_from_sources = false;
    plan->records.push_back(l.apos_record());
    return true;
}
