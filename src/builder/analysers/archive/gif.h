// Taking a GIF file apart into the GIF stage's input and record.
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
// GIF (stage type 14)

struct GifSplit {
    std::vector<uint8_t> record;
    std::vector<uint8_t> pixels;   // every image's colour indices, image after image
    uint32_t images = 0;           // images in the file
    uint64_t compressed_bytes = 0; // their LZW data with the sub-block lengths
};

// Decodes every image's LZW data and runs the stage's greedy encoder beside it, recording
// the clears it does not make itself, the code limits, the points where the file's
// strings are shorter than the greedy ones, the sub-block lengths and the last byte.
// False with the reason when the stage cannot give the file back: a broken block
// structure or code stream, clears the stage would make elsewhere, strings longer than
// the stage's table holds, bytes after the end code other than zeros.
bool split_gif(std::span<const uint8_t> file, GifSplit* out, std::string* why);
