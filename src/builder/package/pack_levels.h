// trov-pack's compression levels, -0 to -9, as 7-Zip users know them: one row each of
// how the LZMA encoder works (dictionary, fast bytes, match finder, parsing) and how
// hard the analysers try.  Every level writes the same package format and every file
// comes back byte for byte; a level changes only the package's size and the time it
// takes to build.
#pragma once

#include <cstdint>

#include "builder/package/section_writer.h"

struct PackLevel {
    LzmaSettings lzma;
    // Run the analysers at all; level 0 stores every file as it is (as --no-optimize).
    bool analyse;
    // The pay-off estimate (OptimizeOptions::only_paying): without it every verified
    // piece goes in, which costs a little size on the rare stage form that packs worse
    // than the deflate data it gives back, and saves the estimates' LZMA runs.
    bool estimate_pay_off;
    // OptimizeOptions::give_up_after: failed streams of a file after which the rest of
    // it is not searched.
    uint32_t give_up_after;
};

constexpr int MIN_PACK_LEVEL = 0;
constexpr int MAX_PACK_LEVEL = 9;
constexpr int DEFAULT_PACK_LEVEL = 5;

// The row of level 0..9 (others: the default level's).
const PackLevel& pack_level(int level);
