#include "package/section_pipe.h"

#include "common/error.h"
#include "package/byte_stream.h"
#include "platform/platform.h"

bool pipe_write(ByteStream* writer, const uint8_t* p, size_t n) {
    SectionPipe* pipe = writer->pipe;
    // The queue has room unless the ring is larger than PIPE_QUEUE stretches (the writer
    // waits for room in the ring before each stretch); then the writer waits here.
    for (;;) {
        plat_lock_enter(pipe->lock);
        if (pipe->count < PIPE_QUEUE) break;
        plat_event_reset(pipe->space_free);
        plat_lock_leave(pipe->lock);
        if (plat_event_wait(pipe->space_free, PLAT_WAIT_INFINITE) != 0) fatal_error(3, 1152, nullptr, CODE_BAD_DATA);
    }
    pipe->queue[(pipe->head + pipe->count) % PIPE_QUEUE] = {p, n};
    pipe->count++;
    pipe->outstanding += n;
    if (writer->end_flag) pipe->writer_ended = true;
    plat_event_set(pipe->data_ready);
    plat_lock_leave(pipe->lock);
    return true;
}

void pipe_wait_for_room(ByteStream* writer, size_t next) {
    SectionPipe* pipe = writer->pipe;
    for (;;) {
        plat_lock_enter(pipe->lock);
        bool room = pipe->count == 0 || pipe->outstanding + next <= pipe->window;
        if (!room) plat_event_reset(pipe->space_free);
        plat_lock_leave(pipe->lock);
        if (room) return;
        if (plat_event_wait(pipe->space_free, PLAT_WAIT_INFINITE) != 0) fatal_error(3, 1152, nullptr, CODE_BAD_DATA);
    }
}

size_t pipe_read(ByteStream* reader, size_t max, const uint8_t** p) {
    SectionPipe* pipe = reader->pipe;
    for (;;) {
        plat_lock_enter(pipe->lock);
        if (pipe->count > 0) {
            const PipeBlock& b = pipe->queue[pipe->head];
            size_t left = b.size - pipe->head_read;
            size_t n = max && max < left ? max : left;
            *p = b.data + pipe->head_read;
            pipe->head_read += n;
            plat_lock_leave(pipe->lock);
            return n;
        }
        if (pipe->writer_ended) {
            plat_lock_leave(pipe->lock);
            *p = nullptr;
            return 0;
        }
        plat_event_reset(pipe->data_ready);
        plat_lock_leave(pipe->lock);
        if (plat_event_wait(pipe->data_ready, PLAT_WAIT_INFINITE) != 0) fatal_error(3, 1152, nullptr, CODE_BAD_DATA);
    }
}

void pipe_release(ByteStream* reader) {
    SectionPipe* pipe = reader->pipe;
    plat_lock_enter(pipe->lock);
    if (pipe->count > 0) {
        pipe->outstanding -= pipe->queue[pipe->head].size;
        pipe->head = (pipe->head + 1) % PIPE_QUEUE;
        pipe->count--;
        pipe->head_read = 0;
    }
    plat_event_set(pipe->space_free);
    plat_lock_leave(pipe->lock);
}
