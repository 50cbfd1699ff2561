// Files in the SZDD compressed-file format: recognised by their header, expanded, and
// kept for a type-26 stage only when the stage's encoder gives back the file exactly
// (files made by other encoders choose other matches and stay plain).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// True when file starts with an SZDD header ("SZDD", 88 F0 27 33, 'A') that promises
// contents the stage can handle (length below 2^31).
bool is_szdd(std::span<const uint8_t> file);

// Expands the LZSS data after the header into *contents.  False when the data is cut
// short or expands to another length than the header's.
bool szdd_expand(std::span<const uint8_t> file, std::vector<uint8_t>* contents);

// The stage input for file (header, then expanded contents) when the type-26 stage
// rebuilds file byte for byte; false otherwise.
bool szdd_stage_input(std::span<const uint8_t> file, std::vector<uint8_t>* input);
