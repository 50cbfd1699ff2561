#include "stages/deflate/png_stage.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "package/format.h"

namespace {

constexpr unsigned MODULE = 27;
constexpr uint32_t CHUNK_BUFFER_START = 0x100004;
constexpr uint32_t CHUNK_TYPE_SIZE = 4;

constexpr StageFailure failure(unsigned line, uint32_t code) { return {line, code}; }

struct RecordReader {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
};

// A value past the end reads as 0, which ends every list of the record.
uint32_t next_value(RecordReader* r) {
    if (r->size - r->pos < 4) {
        r->pos = r->size;
        return 0;
    }
    const uint8_t* p = r->data + r->pos;
    r->pos += 4;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Writes the runs of a head or tail list.  A run longer than what is left of the record
// would write whatever lies behind it.
StageFailure write_runs(const StageIo* io, RecordReader* r) {
    for (uint32_t n = next_value(r); n > 0; n = next_value(r)) {
        if (n > r->size - r->pos) return failure(171, CODE_BAD_DATA);
        io->write(io->opaque, r->data + r->pos, n);
        r->pos += n;
    }
    return STAGE_OK;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One IDAT chunk whose n data bytes lie in buffer after 4 free bytes.
void png_write_idat(const StageIo* io, uint8_t* buffer, uint32_t n) {
    uint8_t word[4];
    put_be32(word, n);
    io->write(io->opaque, word, 4);
    memcpy(buffer, "IDAT", CHUNK_TYPE_SIZE);
    io->write(io->opaque, buffer, n + CHUNK_TYPE_SIZE);
    put_be32(word, png_crc32(0, buffer, n + CHUNK_TYPE_SIZE));
    io->write(io->opaque, word, 4);
}

// Reads until the stage's input ends, without waiting past it.
uint32_t read_own(const StageIo* io, uint8_t* dst, uint32_t len, bool* end) {
    return io->read_within_total ? io->read_within_total(io->opaque, dst, len, end)
                                 : io->read(io->opaque, dst, len, end, true);
}

} // namespace

uint32_t png_crc32(uint32_t crc, const uint8_t* p, uint32_t n) {
    return n ? static_cast<uint32_t>(crc32(crc, p, n)) : crc;
}

StageFailure png_rebuild_run(const StageIo* io, const uint8_t* record, uint32_t record_size) {
    RecordReader r = {record, record_size, 0};
    StageFailure f = write_runs(io, &r);
    if (f.line) return f;

    uint32_t capacity = CHUNK_BUFFER_START;
    uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(capacity));
    if (!buffer) return failure(134, 0);
    bool exhausted = false;
    uint32_t length = PNG_IDAT_DEFAULT;
    for (;;) {
        if (!exhausted) {
            const uint32_t v = next_value(&r);
            if (v > PNG_MAX_CHUNK) {
                free(buffer);
                return failure(147, CODE_BAD_DATA);
            }
            length = v ? v : PNG_IDAT_DEFAULT;
            exhausted = v == 0;
        }
        // The buffer grows with the chunk's bytes as they arrive (doubling), not to the
        // length the record states: a record that states 2 GiB for a few bytes of input
        // must not have the stage ask for 2 GiB.
        uint32_t got = 0;
        for (;;) {
            if (got + CHUNK_TYPE_SIZE == capacity) {
                const uint64_t want = std::min<uint64_t>(2ull * capacity, uint64_t{length} + CHUNK_TYPE_SIZE);
                void* grown = mem_realloc(buffer, static_cast<size_t>(want));
                if (!grown) {
                    free(buffer); // leaves the last error of the failed allocation alone
                    return failure(152, 0);
                }
                buffer = static_cast<uint8_t*>(grown);
                capacity = static_cast<uint32_t>(want);
            }
            const uint32_t step = std::min(length, capacity - CHUNK_TYPE_SIZE) - got;
            bool end = false;
            const uint32_t n = read_own(io, buffer + CHUNK_TYPE_SIZE + got, step, &end);
            got += n;
            if (n < step || got == length) break;
        }
        if (got == 0) break;
        png_write_idat(io, buffer, got);
    }
    free(buffer);
    if (!exhausted)
        while (next_value(&r) != 0) {
        }
    return write_runs(io, &r);
}

StageFailure png_rebuild(const StageIo* io, const StageRun* run) {
    return png_rebuild_run(io, run->record, run->record_size);
}
