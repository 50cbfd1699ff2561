// Taking a PNG file apart into the PNG stage's input and record, and the zlib stage
// inside it.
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
// PNG (stage type 7)

struct PngSplit {
    std::vector<uint8_t> record;   // head, IDAT lengths, tail
    std::vector<uint8_t> image_data; // the IDAT chunks' contents, one after the other
    uint64_t head_size = 0;        // bytes before the first IDAT chunk
    uint32_t chunks = 0;           // IDAT chunks
};

// Needs the PNG signature, chunks whose CRCs are all right up to IEND, and IDAT chunks
// (none empty) in one run.  Whatever follows the last IDAT chunk goes to the tail as it
// is.  False with the reason otherwise.
bool split_png(std::span<const uint8_t> file, PngSplit* out, std::string* why);

// A PNG file as a type-7 stage around a type-5 stage: the split, the image data
// expanded, and the settings that compress it again.
struct PngPlan {
    PngSplit split;
    std::vector<uint8_t> expanded;
    std::vector<uint8_t> zlib_record; // one type-5 entry
};
struct SearchCounters;
// Splits the file and searches the settings (PNG writers use zlib's filtered strategy,
// which is tried first).  False with the reason when the image data is no zlib stream
// that ends with the last IDAT chunk, or no setting gives it back.
bool plan_png(std::span<const uint8_t> file, size_t max_expanded, PngPlan* out, SearchCounters* counters,
              std::string* why);
