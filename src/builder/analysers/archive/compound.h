// Taking a compound file apart into the compound stage's input and record.
//
// Each function reads one whole file and says whether the stage of its type can give it
// back: the record and input it returns are what the stage needs.  They only read the
// structure; whether the rebuild really matches is left to the trial run of the stub's
// stage code (verify_piece, analysers/core/analyser.h), which the engine runs before anything goes in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------
// Compound files (stage type 3)

struct CompoundSplit {
    std::vector<uint8_t> record;
    std::vector<uint8_t> input;
    uint32_t streams = 0;          // stream entries with content
    uint64_t stream_bytes = 0;     // their sizes
    // Where each stream's content lies in the input: (offset, length), in input order,
    // length counting whole (mini) sectors.  For inner pieces.
    std::vector<std::pair<uint64_t, uint64_t>> stream_spans;
};

// Needs a version-3 compound file (512-byte sectors) whose chains are all within the
// file, none cyclic, no sector in two chains and none in use outside them.  False with
// the reason otherwise.
bool split_compound(std::span<const uint8_t> file, CompoundSplit* out, std::string* why);
