// The input and output of a stage's rebuild, as a small table of functions.
//
// Every rebuild algorithm runs in two places: in the stub, on a stage's channels, and in
// the package builder, which runs the very same code on the bytes it is about to lay
// out, to prove that the stub will give back the original file before it trusts a piece
// to the package.  The algorithms therefore never call the channels directly; they go
// through a StageIo, which the stub points at the channels (channel_stage_io) and the
// builder at memory.
//
// The first five callbacks are always there.  Later ones are optional: a caller that has
// no use for them leaves them null, and a rebuild that can do without checks for null.
// New optional callbacks are appended, so that every existing initialiser stays valid.
#pragma once

#include <cstdint>

#include "pipeline/channels.h"
#include "platform/platform.h"

struct StageIo {
    void* opaque;
    // channel_read with stop_at_total clear: reads len bytes (fewer only with
    // short_at_end, at the end of an inner stage's output, which sets *end).
    uint32_t (*read)(void* opaque, uint8_t* dst, uint32_t len, bool* end, bool short_at_end);
    // channel_write: all len bytes go out.
    void (*write)(void* opaque, const uint8_t* src, uint32_t len);
    // channel_copy and channel_copy_buffered; both return the bytes copied.
    uint32_t (*copy)(void* opaque, uint32_t len);
    uint32_t (*copy_buffered)(void* opaque, uint32_t len);
    // True while the current input block is an inner stage's output.
    bool (*chained)(void* opaque);

    // Optional.  channel_read with stop_at_total set and short_at_end set: never waits
    // for input once the stage's own input is consumed or an inner output has ended.
    uint32_t (*read_within_total)(void* opaque, uint8_t* dst, uint32_t len, bool* end);

    // Optional, for stages whose record instance is read from their input: the data of
    // the record with the stage type's tag and that instance.  Returns false when there
    // is none.  The record stays in the directory (and the data valid) until the stage
    // has ended.
    void* record_opaque;
    bool (*find_record)(void* record_opaque, uint32_t instance, const uint8_t** data, uint32_t* size);

    // Optional, for stages that write files of their own beside their output (cabinet
    // volumes and the files that go with them).  The stub writes them below the extraction
    // folder (pipeline/side_files.h), the builder into memory.
    void* files_opaque;
    // Creates (or empties) the file at the relative path name and makes it the open one.
    // Returns SIDE_FILE_OK, SIDE_FILE_REFUSED for a name that would leave the folder, or
    // SIDE_FILE_FAILED (last error set).
    int (*file_create)(void* files_opaque, const char* name);
    // Appends to the open file; false when not all bytes went in (last error set).
    bool (*file_write)(void* files_opaque, const uint8_t* data, uint32_t len);
    void (*file_close)(void* files_opaque);
    // Writes the bytes of the file name to the stage's output and deletes the file.
    bool (*file_move_to_output)(void* files_opaque, const char* name, const StageIo* io);

    // Optional (false in the stub).  A stage that assembles its output in a paged store
    // keeps all of it in memory: the builder's trials have no run folder for store files.
    bool scratch_in_memory;

    // Optional, for the compiled-help stage: a new instance of the system's storage object
    // (plat_help_storage_new in the stub; null where there is none), and a fresh path in
    // the run's temporary folder for the file it makes (a 260-byte buffer).
    PlatHelpStorage* (*help_storage_new)();
    void (*temp_file_path)(char* dst);

    // Optional: copy's input side alone.  Takes what copy(len) would take from the input
    // (stopping where it stops) into dst, which has room for len bytes, and returns the
    // count; nothing is written.  A stage that holds its output back while earlier work
    // runs elsewhere copies this way, and writes the bytes when their turn comes.
    uint32_t (*copy_into)(void* opaque, uint8_t* dst, uint32_t len);
};

constexpr int SIDE_FILE_OK = 0;
constexpr int SIDE_FILE_REFUSED = 1;
constexpr int SIDE_FILE_FAILED = 2;

// Where a rebuild failed: a line of the stage's module and the code fatal_error reports
// (0: the thread's last system error, for allocation failures).  line 0: no failure.
// module 0 is the stage type's own module; a rebuild sets another only for a site that
// belongs to a helper module of its own (a file copy, a library path).  path: the file
// the failure names, or null; it must stay valid until the stage thread has reported it.
struct StageFailure {
    unsigned line;
    uint32_t code;
    unsigned module = 0;
    const char* path = nullptr;
};
constexpr StageFailure STAGE_OK = {0, 0};

// A StageIo on the channels of ctx (record_opaque and find_record null).
StageIo channel_stage_io(StageContext* ctx);

// Reads len bytes of input (read, short_at_end clear) into *buf, growing it from
// *capacity with what has arrived instead of to len at once: a length a damaged record
// states far beyond the input then costs no more memory than the input holds.  *buf may
// be null with *capacity 0; it stays valid (and owned by the caller) on every return.
enum class GrownRead {
    ok,
    no_memory, // last error set
    short_input, // the input ended first: only the builder's memory reads return short
};
GrownRead read_grown(const StageIo* io, uint8_t** buf, uint32_t* capacity, uint32_t len);
