/*
 * Serves a stage's input and output calls from a MemoryIo, which walks a list of blocks and
 * collects what is written in a vector. Reads and copies take what the current block has left,
 * then step on with next_block, which also updates chained and sets overrun when the list is used
 * up. The calls share this one position, so they can be mixed freely on the same input. A second
 * set of calls keeps a stage's side files in a map by name.
 */
#include "builder/analysers/core/memory_io.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

MemoryIo* memory_of(void* opaque) { return static_cast<MemoryIo*>(opaque); }

// channel_read with stop_at_total clear, step by step.
uint32_t memory_read(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end) {
    MemoryIo* m = memory_of(opaque);
    if (end) *end = false;
    const size_t left = m->left();
    // An exact fit ends here only for own input. On chained input with 10 bytes left and 10 asked
    // for, the read goes on to the next block, so that an end mark there is reported together with
    // the last bytes.
    if (left > len || (left == len && !m->chained)) {
        m->take(dst, len);
        return len;
    }
    m->take(dst, left);
    const uint32_t copied = static_cast<uint32_t>(left);
    if (!m->next_block()) {
        // The caller's buffer is filled to len even when the input runs out; the return value
        // counts only real bytes.
        memset(dst + copied, 0, len - copied);
        return copied;
    }
    if (m->blocks[m->block].mark) {
        if (end) *end = true;
        m->chained = false;
        if (short_at_end || copied == len) return copied;
    }
    const uint32_t rest = len - copied;
    // The next block may be too short as well, so the rest is read by the same rules. With 3 bytes
    // left, 10 asked for and 20 in the next own block, it is not: 3 and then 7 are taken.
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
    // An empty block ends the own input only where nothing follows it: the first block
    // may be the empty start of a stage whose input begins with an inner stage's output.
    const bool own_input_done = (!b.bytes.empty() || m->block + 1 == m->blocks.size()) && !m->chained &&
                                m->consumed >= m->in_total;
    // Returning before next_block keeps a read at the end of the own input from setting overrun.
    // On an end mark the position stays put, so a repeated call reports the end again.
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
    memory_of(opaque)->writes++;
}

// channel_copy: an end mark ends it early.
uint32_t memory_copy(void* opaque, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    size_t n = std::min<size_t>(len, m->left());
    m->take(nullptr, n);
    uint32_t count = static_cast<uint32_t>(n);
    len -= static_cast<uint32_t>(n);
    while (len > 0) {
        // An end mark is an empty block, so the copy stops on it and returns less than len: with 4
        // bytes left before the mark and 10 asked for, it returns 4. The mark is not entered when
        // len runs out exactly at the end of the block before it.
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
        // The length of an inner output is not known from len, so whole blocks are asked for until
        // its end is reported. For own input the step keeps the read within len.
        const uint32_t want = m->chained ? CHANNEL_BLOCK_SIZE : step;
        // With short_at_end set, bytes that follow the end mark are left for the next call.
        const uint32_t got = memory_read(m, work.data(), want, &end, true);
        m->out.insert(m->out.end(), work.begin(), work.begin() + got);
        total += got;
        len -= step;
        // The overrun test is needed for chained input without an end mark, where no other
        // condition would stop the loop.
        if ((!m->chained && len == 0) || end || m->overrun) break;
    }
    return total;
}

bool memory_chained(void* opaque) { return memory_of(opaque)->chained; }

} // namespace

// The block only refers to input, which must outlive its use through m. There is one block even
// for empty input, so left() has a block to look at. The collected output, overrun and writes are
// not reset.
void memory_io_input(MemoryIo* m, std::span<const uint8_t> input) {
    m->blocks = {{input, false, false}};
    m->block = 0;
    m->pos = 0;
    m->chained = false;
    m->consumed = 0;
    m->in_total = input.size();
}

// The calls reach m through opaque, so m must stay in place as long as the StageIo is used.
StageIo memory_stage_io(MemoryIo* m) {
    StageIo io = {};
    io.opaque = m;
    io.read = memory_read;
    io.write = memory_write;
    io.copy = memory_copy;
    io.copy_buffered = memory_copy_buffered;
    io.chained = memory_chained;
    io.read_within_total = memory_read_within_total;
    io.scratch_in_memory = true;
    return io;
}

// channel_copy_into: what memory_copy would take, into dst.
uint32_t memory_copy_into(void* opaque, uint8_t* dst, uint32_t len) {
    MemoryIo* m = memory_of(opaque);
    size_t n = std::min<size_t>(len, m->left());
    m->take(dst, n);
    uint32_t count = static_cast<uint32_t>(n);
    len -= static_cast<uint32_t>(n);
    while (len > 0) {
        if (!m->next_block() || m->blocks[m->block].bytes.empty()) break;
        n = std::min<size_t>(len, m->left());
        // Here count is also the offset in dst. Since dst is not null, take leaves the output
        // vector alone.
        m->take(dst + count, n);
        count += static_cast<uint32_t>(n);
        len -= static_cast<uint32_t>(n);
    }
    return count;
}

int memory_file_create(void* files_opaque, const char* name) {
    auto* f = static_cast<MemorySideFiles*>(files_opaque);
    // Creating a name again empties its file and lists the name in order a second time.
    f->files[name].clear();
    f->order.push_back(name);
    f->open = name;
    return SIDE_FILE_OK;
}

void memory_side_files(StageIo* io, MemorySideFiles* f) {
    io->files_opaque = f;
    io->file_create = memory_file_create;
    io->file_write = [](void* o, const uint8_t* data, uint32_t len) {
        // Writes go to the file named by open, so creating another file redirects them.
        auto* f = static_cast<MemorySideFiles*>(o);
        std::vector<uint8_t>& file = f->files[f->open];
        file.insert(file.end(), data, data + len);
        return true;
    };
    io->file_close = [](void* o) { static_cast<MemorySideFiles*>(o)->open.clear(); };
    io->file_move_to_output = [](void* o, const char* name, const StageIo* out) {
        auto* f = static_cast<MemorySideFiles*>(o);
        auto it = f->files.find(name);
        // Fails for a name that was not created or has already been moved out; order still lists a
        // moved name.
        if (it == f->files.end()) return false;
        out->write(out->opaque, it->second.data(), static_cast<uint32_t>(it->second.size()));
        f->files.erase(it);
        return true;
    };
}
