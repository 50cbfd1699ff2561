#include "stages/core/stage_io.h"

#include "common/memory.h"
#include "pipeline/side_files.h"
#include "pipeline/temp_folder.h"

namespace {

StageContext* context_of(void* opaque) { return static_cast<StageContext*>(opaque); }

uint32_t read_channel(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end) {
    return channel_read(context_of(opaque), dst, len, false, end, short_at_end);
}
void write_channel(void* opaque, const uint8_t* src, uint32_t len) { channel_write(context_of(opaque), src, len); }
uint32_t copy_channel(void* opaque, uint32_t len) { return channel_copy(context_of(opaque), len); }
uint32_t copy_channel_buffered(void* opaque, uint32_t len) { return channel_copy_buffered(context_of(opaque), len); }
bool channel_chained(void* opaque) { return context_of(opaque)->chained_input != 0; }
int create_side_file(void* opaque, const char* name) { return side_file_create(context_of(opaque), name); }
bool write_side_file(void* opaque, const uint8_t* data, uint32_t len) {
    return side_file_write(context_of(opaque), data, len);
}
void close_side_file(void* opaque) { side_file_close(context_of(opaque)); }
void write_to_stage_output(void* io, const uint8_t* data, uint32_t len) {
    static_cast<const StageIo*>(io)->write(static_cast<const StageIo*>(io)->opaque, data, len);
}
bool move_side_file_to_output(void* opaque, const char* name, const StageIo* io) {
    return side_file_drain(context_of(opaque), name, write_to_stage_output, const_cast<StageIo*>(io));
}
uint32_t copy_channel_into(void* opaque, uint8_t* dst, uint32_t len) {
    return channel_copy_into(context_of(opaque), dst, len);
}
uint32_t read_channel_within_total(void* opaque, uint8_t* dst, uint32_t len, bool* end) {
    return channel_read(context_of(opaque), dst, len, true, end, true);
}

} // namespace

StageIo channel_stage_io(StageContext* ctx) {
    StageIo io = {};
    io.opaque = ctx;
    io.read = read_channel;
    io.write = write_channel;
    io.copy = copy_channel;
    io.copy_buffered = copy_channel_buffered;
    io.chained = channel_chained;
    io.read_within_total = read_channel_within_total;
    io.files_opaque = ctx;
    io.file_create = create_side_file;
    io.file_write = write_side_file;
    io.file_close = close_side_file;
    io.file_move_to_output = move_side_file_to_output;
    io.help_storage_new = plat_help_storage_new;
    io.temp_file_path = make_temp_file_path;
    io.copy_into = copy_channel_into;
    return io;
}

GrownRead read_grown(const StageIo* io, uint8_t** buf, uint32_t* capacity, uint32_t len) {
    // The first step takes what the buffer holds already, at least one channel block;
    // each later one doubles the buffer, so a length the input keeps up with costs a few
    // reallocations.
    uint32_t have = 0;
    while (have < len) {
        if (have == *capacity || !*buf) {
            uint64_t grown = *capacity > have ? *capacity : 2ull * have;
            if (grown < CHANNEL_BLOCK_SIZE) grown = CHANNEL_BLOCK_SIZE;
            if (grown > len) grown = len;
            uint8_t* p = static_cast<uint8_t*>(mem_realloc(*buf, static_cast<size_t>(grown)));
            if (!p) return GrownRead::no_memory;
            *buf = p;
            *capacity = static_cast<uint32_t>(grown);
        }
        const uint32_t want = (*capacity < len ? *capacity : len) - have;
        const uint32_t got = io->read(io->opaque, *buf + have, want, nullptr, false);
        have += got;
        if (got < want) return GrownRead::short_input;
    }
    return GrownRead::ok;
}
