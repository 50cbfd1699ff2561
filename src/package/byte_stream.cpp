#include "package/byte_stream.h"

#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/memory.h"
#include "package/format.h"
#include "package/section_pipe.h"
#include "platform/platform.h"

namespace {

// Fills the buffer from the logical file position.  A read that fails or ends early
// just leaves fewer valid bytes: the caller sees a short read.
void refill(ByteStream* r) {
    int64_t at = r->file_position + r->position;
    if (!plat_fseek64(r->file, at, SEEK_SET)) {
        r->count = r->position = 0;
        r->file_position = at;
        return;
    }
    r->file_position = at;
    r->position = 0;
    r->count = static_cast<uint32_t>(fread(r->buffer, 1, r->capacity, r->file));
    unscramble_bytes(r->buffer, r->count);
}

} // namespace

void reader_init(ByteStream* reader, uint32_t capacity) {
    reader_release(reader);
    reader->buffer = static_cast<uint8_t*>(mem_alloc(capacity));
    if (!reader->buffer) fatal_error(3, 782, nullptr, 0);
    reader->capacity = capacity;
    reader->position = reader->count = 0;
}

void reader_open(ByteStream* reader, const char* path) {
    if (reader->file) {
        plat_fclose(reader->file);
        reader->file = nullptr;
    }
    free(reader->path);
    reader->path = mem_strdup(path);
    if (!reader->path) fatal_error(3, 853, nullptr, 0);
    reader->file = plat_fopen(path, "rb");
    if (!reader->file) fatal_error(3, 861, path, 0);
    reader->file_position = 0;
    reader->position = reader->count = 0;
}

void reader_seek(ByteStream* reader, int64_t offset, int mode) {
    int64_t target;
    if (mode == 0) {
        target = offset;
        if (target < 0 || !plat_fseek64(reader->file, target, SEEK_SET)) fatal_error(3, 830, nullptr, 0);
    } else if (mode == 1) {
        target = reader_tell(reader) + offset;
        if (target < 0 || !plat_fseek64(reader->file, target, SEEK_SET)) fatal_error(3, 813, nullptr, 0);
    } else {
        fatal_error(3, 793, nullptr, CODE_BAD_DATA);
    }
    reader->file_position = target;
    reader->position = 0;
    reader->count = static_cast<uint32_t>(fread(reader->buffer, 1, reader->capacity, reader->file));
    unscramble_bytes(reader->buffer, reader->count);
}

void reader_release(ByteStream* reader) {
    if (reader->file) plat_fclose(reader->file);
    free(reader->buffer);
    free(reader->path);
    memset(reader, 0, sizeof *reader);
}

int64_t reader_tell(const ByteStream* reader) { return reader->file_position + reader->position; }

size_t stream_read(ByteStream* stream, void* dst, size_t n) {
    if (stream->file && !stream->active) {
        if (stream->position + n >= stream->count) refill(stream);
        size_t have = stream->count - stream->position;
        size_t take = n < have ? n : have;
        memcpy(dst, stream->buffer + stream->position, take);
        stream->position += static_cast<uint32_t>(take);
        return take;
    }
    if (stream->pipe_flag) {
        const uint8_t* p;
        size_t got = pipe_read(stream, n, &p);
        memcpy(dst, p, got);
        return got;
    }
    size_t have = stream->count - stream->position;
    size_t take = n < have ? n : have;
    // An empty block has no buffer at all.
    if (take) memcpy(dst, stream->buffer + stream->position, take);
    stream->position += static_cast<uint32_t>(take);
    return take;
}

size_t stream_read_full(ByteStream* stream, void* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        size_t got = stream_read(stream, static_cast<uint8_t*>(dst) + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

size_t stream_write(ByteStream* stream, const void* src, size_t n) {
    if (stream->active) {
        stream->block = static_cast<const uint8_t*>(src);
        stream->pending = static_cast<uint32_t>(n);
        stream->deliver(stream);
        return n;
    }
    if (stream->pipe_flag) return pipe_write(stream, static_cast<const uint8_t*>(src), n) ? n : 0;
    // A decoder window: the bytes are already in place.
    stream->position += static_cast<uint32_t>(n);
    return n;
}

void memory_stream_init(ByteStream* stream, uint8_t* data, uint32_t size) {
    memset(stream, 0, sizeof *stream);
    stream->buffer = data;
    stream->capacity = stream->count = size;
}

void memory_stream_free(ByteStream* stream) {
    free(stream->buffer);
    memset(stream, 0, sizeof *stream);
}
