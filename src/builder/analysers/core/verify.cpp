// Trial rebuilds of planned pieces: the stub's own rebuild code run in memory on a
// piece's input, its inner pieces' output in place, against the bytes it must give back.
#include <algorithm>
#include <cstring>

#include "builder/analysers/core/analyser.h"
#include "builder/analysers/core/memory_io.h"
#include "builder/host/build_times.h"
#include "package/format.h"
#include "stages/core/stage_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the stub counts as a stage's own input: the decoded bytes up to the first
// SEG_RESUME after its start, which is the end of its first innermost inner stage.
uint64_t stub_in_total(const FilePiece& p) {
    if (p.inner.empty()) return p.input.size();
    return p.inner.front().begin + stub_in_total(p.inner.front());
}

} // namespace

bool rebuild_parts_match(uint32_t type, std::span<const InputPart> parts, uint32_t in_total,
                         std::span<const uint8_t> record, std::span<const uint8_t> want) {
    const ThreadPhaseScope timed("trial rebuilds (the stub's code)");
    MemoryIo m;
    // The stage's first block is its own segment's start, which may be empty when an
    // inner stage starts at the same offset.
    if (parts.empty() || parts.front().inner_output) m.blocks.push_back({});
    for (const InputPart& p : parts) {
        if (!p.bytes.empty()) m.blocks.push_back({p.bytes, p.inner_output, false});
        if (p.inner_output) m.blocks.push_back({{}, true, true});
    }
    m.chained = m.blocks.front().chained;
    m.in_total = in_total;
    m.out.reserve(want.size());
    StageIo io = memory_stage_io(&m);
    // A stage that names its record in its input (a cabinet) finds the trial's one record
    // under any instance.
    std::span<const uint8_t> only_record = record;
    io.record_opaque = &only_record;
    io.find_record = [](void* opaque, uint32_t, const uint8_t** data, uint32_t* size) {
        const auto* r = static_cast<const std::span<const uint8_t>*>(opaque);
        *data = r->data();
        *size = static_cast<uint32_t>(r->size());
        return true;
    };
    const StageTypeRow* row = find_stage_type(type);
    if (!row || !row->rebuild) return false;
    const StageRun run = {in_total, record.data(), static_cast<uint32_t>(record.size()), 0};
    const StageFailure f = row->rebuild(&io, &run);
    return !f.line && !m.overrun && m.all_read() && m.out.size() == want.size() &&
           std::equal(m.out.begin(), m.out.end(), want.begin());
}

bool rebuild_matches(uint32_t type, std::span<const uint8_t> input, std::span<const uint8_t> record,
                     std::span<const uint8_t> want) {
    if (input.size() > UINT32_MAX) return false;
    const InputPart part = {input, false};
    return rebuild_parts_match(type, {&part, 1}, static_cast<uint32_t>(input.size()), record, want);
}

uint64_t piece_stream_size(const FilePiece& p) {
    if (p.type == 0) return p.end - p.begin;
    uint64_t n = p.input.size();
    for (const FilePiece& q : p.inner) n = n - (q.end - q.begin) + piece_stream_size(q);
    return n;
}

bool verify_piece(FilePiece* p, std::span<const uint8_t> want) {
    if (p->type == 0 || p->verified) return true;
    const std::span<const uint8_t> input(p->input);
    // Innermost first: an outer stage is tried on what its inner stages are known to give.
    std::vector<FilePiece> inner;
    for (FilePiece& q : p->inner) {
        if (q.begin < q.end && q.end <= input.size() && (inner.empty() || inner.back().end <= q.begin) &&
            verify_piece(&q, input.subspan(q.begin, q.end - q.begin)))
            inner.push_back(std::move(q));
    }
    p->inner = std::move(inner);
    std::vector<InputPart> parts;
    uint64_t at = 0;
    for (const FilePiece& q : p->inner) {
        if (q.begin > at) parts.push_back({input.subspan(at, q.begin - at), false});
        parts.push_back({input.subspan(q.begin, q.end - q.begin), true});
        at = q.end;
    }
    if (at < input.size()) parts.push_back({input.subspan(at), false});
    // A stage with no input would never be started (no block carries its segment).
    const uint64_t in_total = stub_in_total(*p);
    p->verified = piece_stream_size(*p) > 0 && piece_stream_size(*p) <= UINT32_MAX &&
                  rebuild_parts_match(p->type, parts, static_cast<uint32_t>(in_total), p->record, want);
    return p->verified;
}
