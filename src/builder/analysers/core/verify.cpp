// Trial rebuilds of planned pieces: the stub's own rebuild code run in memory on a
// piece's input, its inner pieces' output in place, against the bytes it must give back.
#include <algorithm>
#include <cstring>

#include "builder/analysers/core/analyser.h"
#include "builder/host/build_times.h"
#include "package/format.h"
#include "stages/core/stage_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// The stub's rebuild code on memory: the stage input is a list of parts, the output a
// vector.  The calls behave as the channels do: an inner stage's output ends with an
// end mark that a read reports (and, without short_at_end, reads past) and a copy stops
// at.  Reading past the last part stands for what the stub would do there (take the
// bytes of the next segment, or wait for ever); it is remembered and fails the trial.

struct MemoryBlock {
    std::span<const uint8_t> bytes;
    bool chained = false; // an inner stage's output, or the end mark after it
    bool mark = false;    // the empty block that ends an inner stage's output
};

struct MemoryIo {
    std::vector<MemoryBlock> blocks;
    size_t block = 0;      // the block being read
    size_t pos = 0;        // position in it
    bool chained = false;  // as the channel's chained_input
    uint64_t consumed = 0; // as in_consumed: every byte taken, own or an inner stage's
    uint64_t in_total = 0;
    Bytes out;
    bool overrun = false;

    size_t left() const { return blocks[block].bytes.size() - pos; }
    void take(uint8_t* dst, size_t n) {
        const std::span<const uint8_t> b = blocks[block].bytes.subspan(pos, n);
        if (dst) {
            if (n) memcpy(dst, b.data(), n);
        } else {
            out.insert(out.end(), b.begin(), b.end());
        }
        pos += n;
        consumed += n;
    }
    // The stage gives the block back and gets the next; false (and overrun) when the
    // stage's input has nothing more.
    bool next_block() {
        if (block + 1 >= blocks.size()) {
            overrun = true;
            return false;
        }
        block++;
        pos = 0;
        chained = blocks[block].chained;
        return true;
    }
    // Bytes the stage has not read (end marks do not count: a stage may finish before
    // its inner stage's end is reported to it).
    bool all_read() const {
        for (size_t i = block; i < blocks.size(); i++)
            if (blocks[i].bytes.size() > (i == block ? pos : 0)) return false;
        return true;
    }
};

MemoryIo* memory_of(void* opaque) { return static_cast<MemoryIo*>(opaque); }

// channel_read with stop_at_total clear, step by step.
uint32_t memory_read(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end) {
    MemoryIo* m = memory_of(opaque);
    if (end) *end = false;
    const size_t left = m->left();
    if (left > len || (left == len && !m->chained)) {
        m->take(dst, len);
        return len;
    }
    m->take(dst, left);
    const uint32_t copied = static_cast<uint32_t>(left);
    if (!m->next_block()) {
        memset(dst + copied, 0, len - copied);
        return copied;
    }
    if (m->blocks[m->block].mark) {
        if (end) *end = true;
        m->chained = false;
        if (short_at_end || copied == len) return copied;
    }
    const uint32_t rest = len - copied;
    if (rest > m->left()) return copied + memory_read(m, dst + copied, rest, end, short_at_end);
    m->take(dst + copied, rest);
    return len;
}

// channel_read with stop_at_total and short_at_end set: it never waits for input once
// the stage's own input is consumed or an inner output has ended.
uint32_t memory_read_within_total(void* opaque, uint8_t* dst, uint32_t len, bool* end) {
    MemoryIo* m = memory_of(opaque);
    if (end) *end = false;
    const size_t left = m->left();
    if (left > len || (left == len && !m->chained)) {
        m->take(dst, len);
        return len;
    }
    m->take(dst, left);
    const uint32_t copied = static_cast<uint32_t>(left);
    const MemoryBlock& b = m->blocks[m->block];
    const bool at_inner_end = b.mark;
    const bool own_input_done = !b.bytes.empty() && !m->chained && m->consumed >= m->in_total;
    if (at_inner_end || own_input_done) {
        if (at_inner_end && end) *end = true;
        return copied;
    }
    if (!m->next_block()) return copied;
    if (m->blocks[m->block].mark) {
        if (end) *end = true;
        return copied;
    }
    const uint32_t rest = len - copied;
    if (rest > m->left()) return copied + memory_read_within_total(m, dst + copied, rest, end);
    m->take(dst + copied, rest);
    return len;
}

void memory_write(void* opaque, const uint8_t* src, uint32_t len) {
    memory_of(opaque)->out.insert(memory_of(opaque)->out.end(), src, src + len);
}

// channel_copy: an end mark ends it early.
uint32_t memory_copy(void* opaque, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    size_t n = std::min<size_t>(len, m->left());
    m->take(nullptr, n);
    uint32_t count = static_cast<uint32_t>(n);
    len -= static_cast<uint32_t>(n);
    while (len > 0) {
        if (!m->next_block() || m->blocks[m->block].bytes.empty()) break;
        n = std::min<size_t>(len, m->left());
        m->take(nullptr, n);
        count += static_cast<uint32_t>(n);
        len -= static_cast<uint32_t>(n);
    }
    return count;
}

// channel_copy_buffered: exactly len bytes of own input, an inner output up to its end.
uint32_t memory_copy_buffered(void* opaque, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    Bytes work(CHANNEL_BLOCK_SIZE);
    uint32_t total = 0;
    bool end = false;
    for (;;) {
        const uint32_t step = std::min(len, CHANNEL_BLOCK_SIZE);
        const uint32_t want = m->chained ? CHANNEL_BLOCK_SIZE : step;
        const uint32_t got = memory_read(m, work.data(), want, &end, true);
        m->out.insert(m->out.end(), work.begin(), work.begin() + got);
        total += got;
        len -= step;
        if ((!m->chained && len == 0) || end || m->overrun) break;
    }
    return total;
}

bool memory_chained(void* opaque) { return memory_of(opaque)->chained; }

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
    StageIo io = {};
    io.opaque = &m;
    io.read = memory_read;
    io.write = memory_write;
    io.copy = memory_copy;
    io.copy_buffered = memory_copy_buffered;
    io.chained = memory_chained;
    io.read_within_total = memory_read_within_total;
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
    io.scratch_in_memory = true;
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
