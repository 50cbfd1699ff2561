// Composing a decoded stream together with its segment table (the APOS record): plain
// file stretches, stages with their input bytes, nesting, and SEG_RESUME entries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "builder/package/package_writer.h"
#include "package/format.h"

constexpr uint32_t DECODED_BLOCK = 0x100000; // the stub hands the stream over in blocks of this size

struct StreamLayout {
    std::vector<uint8_t> stream;
    std::vector<std::pair<uint32_t, uint32_t>> segments; // (offset, type), in stream order

    uint32_t offset() const { return static_cast<uint32_t>(stream.size()); }
    // The next output file's data starts here (also for an empty file, whose entry lies
    // at the same offset as the next one).
    void file_start() { segments.push_back({offset(), SEG_FILE_START}); }
    // A stage of the given type starts here; the bytes that follow are its input.
    void stage(uint32_t type) { segments.push_back({offset(), type}); }
    // Ends the input of the innermost stage; the bytes that follow go to the stage that
    // is live then, or are plain bytes of the current file.
    void resume() { segments.push_back({offset(), SEG_RESUME}); }
    void bytes(std::span<const uint8_t> b) { stream.insert(stream.end(), b.begin(), b.end()); }
    // The segment table as the APOS record.
    PackRecord apos_record() const;
};

// Appends data wrapped in depth nested pass-through stages (type 8): depth headers, the
// data, the innermost stage's tail, then depth SEG_RESUME entries.  A wrap whose unread
// tail would cross a decoded block's border is split there, and bytes that cannot be
// wrapped before the border stay plain: the stub drops such a tail now, but stubs of
// earlier builds (trov-pack --stub) started a new stage on it.  depth 0 appends the data
// plainly.
void wrap_pass_through(StreamLayout* layout, std::span<const uint8_t> data, unsigned depth);

// A package plan's stream and segment table for files from a folder (their sources),
// each data file wrapped in depth pass-through stages.
bool layout_files_wrapped(PackagePlan* plan, unsigned depth, std::string* error);
