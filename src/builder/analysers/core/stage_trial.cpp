#include "builder/analysers/core/stage_trial.h"

#include <algorithm>
#include <cstring>

#include "package/format.h"

namespace {

// Reading past the input stands for what the stub would do there (take the bytes of
// the next segment, or wait for ever); it is remembered and fails the trial.
struct MemoryIo {
    std::span<const uint8_t> in;
    size_t pos = 0;
    std::vector<uint8_t> out;
    bool overrun = false;
};

MemoryIo* memory_of(void* opaque) { return static_cast<MemoryIo*>(opaque); }

uint32_t take(MemoryIo* m, uint8_t* dst, uint32_t len) {
    const size_t n = std::min<size_t>(len, m->in.size() - m->pos);
    if (dst && n) memcpy(dst, m->in.data() + m->pos, n);
    if (!dst) m->out.insert(m->out.end(), m->in.begin() + m->pos, m->in.begin() + m->pos + n);
    m->pos += n;
    return static_cast<uint32_t>(n);
}
uint32_t memory_read(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end) {
    MemoryIo* m = memory_of(opaque);
    const uint32_t n = take(m, dst, len);
    if (end) *end = n < len;
    if (n < len && !short_at_end) {
        m->overrun = true;
        memset(dst + n, 0, len - n);
    }
    return n;
}
uint32_t memory_read_within_total(void* opaque, uint8_t* dst, uint32_t len, bool* end) {
    return memory_read(opaque, dst, len, end, true);
}
void memory_write(void* opaque, const uint8_t* src, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    m->out.insert(m->out.end(), src, src + len);
}
uint32_t memory_copy(void* opaque, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    const uint32_t n = take(m, nullptr, len);
    if (n < len) m->overrun = true;
    return n;
}
uint32_t memory_copy_into(void* opaque, uint8_t* dst, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    const uint32_t n = take(m, dst, len);
    if (n < len) m->overrun = true;
    return n;
}
bool memory_chained(void*) { return false; }

StageFailure run_one(uint32_t type, std::span<const uint8_t> record, uint32_t instance, MemoryIo* m) {
    StageIo io = {};
    io.opaque = m;
    io.read = memory_read;
    io.write = memory_write;
    io.copy = memory_copy;
    io.copy_buffered = memory_copy;
    io.chained = memory_chained;
    io.read_within_total = memory_read_within_total;
    io.copy_into = memory_copy_into;
    const uint32_t in_total = static_cast<uint32_t>(m->in.size());
    const uint32_t size = static_cast<uint32_t>(record.size());
    io.scratch_in_memory = true;
    const StageTypeRow* row = find_stage_type(type);
    if (!row || !row->rebuild) return {1, 0};
    const StageRun run = {in_total, record.data(), size, instance};
    return row->rebuild(&io, &run);
}

} // namespace

TrialResult run_stage_trial(std::span<const TrialStage> stages, std::span<const uint8_t> input) {
    TrialResult r;
    if (input.size() > UINT32_MAX || stages.empty()) {
        r.failure = {1, 0};
        return r;
    }
    std::vector<uint8_t> data(input.begin(), input.end());
    for (size_t i = stages.size(); i-- > 0;) {
        MemoryIo m;
        m.in = data;
        m.out.reserve(data.size());
        r.failure = run_one(stages[i].type, stages[i].record, 0, &m);
        r.overran = r.overran || m.overrun;
        if (i == stages.size() - 1) r.input_left = m.pos != data.size();
        if (r.failure.line) return r;
        if (m.out.size() > UINT32_MAX) {
            r.failure = {1, 0};
            return r;
        }
        data = std::move(m.out);
    }
    r.output = std::move(data);
    return r;
}

bool trial_matches(std::span<const TrialStage> stages, std::span<const uint8_t> input, std::span<const uint8_t> want) {
    const TrialResult r = run_stage_trial(stages, input);
    return !r.failure.line && !r.overran && !r.input_left && r.output.size() == want.size() &&
           std::equal(r.output.begin(), r.output.end(), want.begin());
}
